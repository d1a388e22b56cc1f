// The sign-in calls: password and enrolment-token sign-in, the single sign-on poll, the
// sign-in providers and the QR login.
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/cloud_urls.hpp"
#include "zivara/cloud/client/plain_http.hpp"
#include "zivara/cloud/client/reply.hpp"
#include "zivara/vault/common.hpp"

namespace wevi_zivara::cloud {

using namespace wevi_proto::cloud;

namespace {

// POST of a body that carries a secret (password, enrolment token) through the resilient
// sender; the body text is wiped once sent. A password goes as a single-delivery request,
// and a failure after it may have reached the cloud says it was not sent again. Nothing
// is sent over plain http except to this computer.
asio::awaitable<ReplyOr> post_secret_resilient(const CloudClient& cloud, std::string path, std::string body,
                                               std::string_view prefix, bool password) {
  // Checked before a request is built. This return skips the wipe further down, so the body is
  // wiped here too.
  if (auto refusal = plain_http_sign_in_refusal(cloud.base_url())) {
    vault::secure_zero(body);
    co_return std::unexpected(std::move(*refusal));
  }
  const std::string url = cloud.base_url() + path;
  // The sender gets a function that builds the request, not a finished one, so each call makes a
  // fresh request from the same `url` and `body`. Both are captured by reference: they must stay
  // alive, and the body unwiped, until the await ends.
  auto reply = co_await cloud.send_resilient([&](const HttpClient&) {
    auto r = cloud_request("POST", url, std::nullopt, body);
    // A request that could not be built is returned as it is, with its error; the flags are set
    // only on one that exists.
    if (r) {
      r->secret = true;
      r->single_delivery = password;
    }
    return r;
  });
  vault::secure_zero(body);
  if (reply) co_return std::move(*reply);
  // The caller's prefix comes before the transport's message: for a login, "timed out" would read
  // "cloud login request failed: timed out". The note about not resending needs both a password
  // and a request that may have arrived.
  std::string text = std::string(prefix) + reply.error().message;
  if (password && reply.error().maybe_delivered) text += kPasswordNotResent;
  co_return std::unexpected(std::move(text));
}

}  // namespace

// The way to the helper above for code outside this unnamed namespace, with the password flag
// fixed to true. It is no coroutine itself: path and body move into the helper's frame, while
// `cloud` and the text behind `prefix` are only referred to and must outlive the await.
asio::awaitable<ReplyOr> post_password_resilient(const CloudClient& cloud, std::string path, std::string body,
                                                 std::string_view prefix) {
  return post_secret_resilient(cloud, std::move(path), std::move(body), prefix, true);
}

// Fails in three stages with different texts: no reply gives the prefixed transport error, a reply
// without success gives the cloud's own message with no prefix, and a body that does not decode
// gives the "invalid" prefix. The other calls here follow the same three stages.
asio::awaitable<std::expected<CloudLoginResponse, std::string>> CloudClient::login(
    const CloudLoginRequest& request) const {
  auto reply = co_await post_password_resilient(*this, "/v1/auth/login", wevi_proto::json::write_text(request),
                                                "cloud login request failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  co_return decode_body<CloudLoginResponse>(*reply, "invalid cloud login response: ");
}

asio::awaitable<std::expected<CloudDeviceEnrollRedeemResponse, std::string>> CloudClient::redeem_device_enroll_token(
    const CloudDeviceEnrollRedeemRequest& request) const {
  // The false at the end leaves the request without the single-delivery mark and its error without
  // the note about passwords; it is still marked secret.
  auto reply =
      co_await post_secret_resilient(*this, "/v1/mesh/devices/enroll-redeem", wevi_proto::json::write_text(request),
                                     "redeem enroll token failed: ", false);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  co_return decode_body<CloudDeviceEnrollRedeemResponse>(*reply, "invalid enroll redeem JSON: ");
}

asio::awaitable<std::expected<CloudAppSsoPollResponse, std::string>> CloudClient::app_sso_poll(
    std::string_view ticket_id, const CloudAppSsoPollRequest& body) const {
  auto request =
      cloud_request("POST", urls::app_sso_poll(base_url_, ticket_id), std::nullopt, wevi_proto::json::write_text(body));
  if (request) request->secret = true;  // the code verifier
  // The request goes in as an expected value, error included, so a failure to build it needs no
  // check of its own here.
  auto reply = co_await send_once(shared_http_, std::move(request), "App SSO poll failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The status is part of the error text: a 410 with the message "expired" gives
  // "app_sso_poll_410: expired".
  if (!reply->success())
    co_return std::unexpected("app_sso_poll_" + std::to_string(reply->status) + ": " + err_message(*reply));
  co_return decode_body<CloudAppSsoPollResponse>(*reply, "invalid App SSO poll JSON: ");
}

asio::awaitable<std::expected<std::vector<PublicOAuthProviderBrief>, std::string>>
CloudClient::fetch_public_oauth_providers(std::string_view product) const {
  auto reply = co_await send_once(shared_http_, cloud_request("GET", urls::oauth_providers(base_url_, product)),
                                  "fetch OAuth providers failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Only the status is reported here; unlike in the sign-in calls, no message is taken from the
  // reply.
  if (!reply->success()) co_return std::unexpected("oauth providers status " + describe_status(reply->status));
  co_return decode_body<std::vector<PublicOAuthProviderBrief>>(*reply, "invalid OAuth providers JSON: ");
}

asio::awaitable<std::expected<CloudQrCreateResponse, std::string>> CloudClient::qr_create(
    const CloudQrCreateRequest& request) const {
  const std::string url = base_url_ + "/v1/auth/qr/create";
  // The body is written anew on each call of the function, so `request` and `url` must both
  // outlive the await.
  auto reply = co_await send_resilient_or(
      *this,
      [&](const HttpClient&) {
        return cloud_request("POST", url, std::nullopt, wevi_proto::json::write_text(request));
      },
      "QR create failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success())
    co_return std::unexpected("qr_create_" + std::to_string(reply->status) + ": " + err_message(*reply));
  co_return decode_body<CloudQrCreateResponse>(*reply, "invalid QR create JSON: ");
}

asio::awaitable<std::expected<CloudQrStatusResponse, std::string>> CloudClient::qr_status(
    std::string_view qr_id, std::string_view secret) const {
  // The address is built with the secret, so it is handled like one: the request is marked secret,
  // and the string is wiped after the await, before any of the returns. Wiping it earlier would
  // break a later call of the function, which reads it by reference.
  std::string url = urls::qr_status(base_url_, qr_id, secret);
  auto reply = co_await send_resilient_or(
      *this,
      [&](const HttpClient&) {
        auto r = cloud_request("GET", url);
        if (r) r->secret = true;
        return r;
      },
      "QR status failed: ");
  vault::secure_zero(url);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  co_return decode_body<CloudQrStatusResponse>(*reply, "invalid QR status JSON: ");
}

asio::awaitable<std::expected<nlohmann::json, std::string>> CloudClient::qr_scan(std::string_view access_token,
                                                                                 std::string_view qr_id) const {
  // The access token goes where the sign-in calls pass no token, since this call is made by a
  // client that is already signed in.
  auto reply = co_await send_once(shared_http_, cloud_request("POST", urls::qr_scan(base_url_, qr_id), access_token),
                                  "QR scan notify failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success())
    co_return std::unexpected("qr_scan_" + std::to_string(reply->status) + ": " + err_message(*reply));
  co_return decode_body<nlohmann::json>(*reply, "");
}

}  // namespace wevi_zivara::cloud
