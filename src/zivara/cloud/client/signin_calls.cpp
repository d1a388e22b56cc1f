// The sign-in calls: the single sign-on poll, the sign-in providers and the QR login.
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/cloud_urls.hpp"
#include "zivara/cloud/client/reply.hpp"
#include "zivara/vault/common.hpp"

namespace wevi_zivara::cloud {

using namespace wevi_proto::cloud;

asio::awaitable<std::expected<CloudAppSsoPollResponse, std::string>> CloudClient::app_sso_poll(
    std::string_view ticket_id, const CloudAppSsoPollRequest& body) const {
  auto reply = co_await send_once(
      shared_http_,
      cloud_request("POST", urls::app_sso_poll(base_url_, ticket_id), std::nullopt, wevi_proto::json::write_text(body)),
      "App SSO poll failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success())
    co_return std::unexpected("app_sso_poll_" + std::to_string(reply->status) + ": " + err_message(*reply));
  co_return decode_body<CloudAppSsoPollResponse>(*reply, "invalid App SSO poll JSON: ");
}

asio::awaitable<std::expected<std::vector<PublicOAuthProviderBrief>, std::string>>
CloudClient::fetch_public_oauth_providers(std::string_view product) const {
  auto reply = co_await send_once(shared_http_, cloud_request("GET", urls::oauth_providers(base_url_, product)),
                                  "fetch OAuth providers failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected("oauth providers status " + describe_status(reply->status));
  co_return decode_body<std::vector<PublicOAuthProviderBrief>>(*reply, "invalid OAuth providers JSON: ");
}

asio::awaitable<std::expected<CloudQrCreateResponse, std::string>> CloudClient::qr_create(
    const CloudQrCreateRequest& request) const {
  const std::string url = base_url_ + "/v1/auth/qr/create";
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
  auto reply = co_await send_once(shared_http_, cloud_request("POST", urls::qr_scan(base_url_, qr_id), access_token),
                                  "QR scan notify failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success())
    co_return std::unexpected("qr_scan_" + std::to_string(reply->status) + ": " + err_message(*reply));
  co_return decode_body<nlohmann::json>(*reply, "");
}

}  // namespace wevi_zivara::cloud
