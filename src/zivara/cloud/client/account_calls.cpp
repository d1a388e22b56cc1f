// The account calls: session refresh, profile fetch and update, password change and reset, and
// account deletion.
#include "proto/url/percent.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/reply.hpp"

namespace wevi_zivara::cloud {

using namespace wevi_proto::cloud;

namespace {

// The password calls go once on the shared client; any 2xx succeeds.
asio::awaitable<std::expected<void, std::string>> post_once(const CloudClient& c, std::string path,
                                                            std::optional<std::string_view> token, std::string body,
                                                            std::string_view prefix) {
  auto request = cloud_request("POST", c.base_url() + path, token, std::move(body));
  if (request) request->secret = true;  // passwords
  auto reply = co_await send_once(c.shared_http(), std::move(request), prefix);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<CloudLoginResponse, std::string>> CloudClient::refresh_session(
    std::string_view refresh_token, std::string_view device_id) const {
  const std::string url = base_url_ + "/v1/auth/refresh";
  const CloudRefreshRequest body{std::string(refresh_token), std::string(device_id)};
  auto reply = co_await send_resilient_or(
      *this,
      [&](const HttpClient&) { return cloud_request("POST", url, std::nullopt, wevi_proto::json::write_text(body)); },
      "cloud session refresh failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  co_return decode_body<CloudLoginResponse>(*reply, "invalid cloud refresh response: ");
}

asio::awaitable<std::expected<CloudUserProfileResponse, std::string>> CloudClient::get_profile(
    std::string_view access_token) const {
  const std::string url = base_url_ + "/v1/auth/profile";
  auto reply = co_await send_resilient_or(
      *this, [&](const HttpClient&) { return cloud_request("GET", url, access_token); }, "fetch profile failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  co_return decode_body<CloudUserProfileResponse>(*reply, "decode profile response failed: ");
}

asio::awaitable<std::expected<CloudUserProfileResponse, std::string>> CloudClient::update_profile(
    std::string_view access_token, std::optional<std::string> display_name, std::optional<std::string> avatar) const {
  const std::string url = base_url_ + "/v1/auth/profile";
  const CloudUpdateProfileRequest body{std::move(display_name), std::move(avatar)};
  auto reply = co_await send_resilient_or(
      *this,
      [&](const HttpClient&) { return cloud_request("PUT", url, access_token, wevi_proto::json::write_text(body)); },
      "update profile failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  co_return decode_body<CloudUserProfileResponse>(*reply, "decode update profile response failed: ");
}

asio::awaitable<std::expected<void, std::string>> CloudClient::delete_account(std::string_view access_token,
                                                                              std::string_view password) const {
  const CloudDeleteAccountRequest body{std::string(password)};
  co_return co_await post_once(*this, "/v1/auth/delete-account", access_token, wevi_proto::json::write_text(body),
                               "delete account failed: ");
}

asio::awaitable<std::expected<void, std::string>> CloudClient::change_password(std::string_view access_token,
                                                                               std::string_view current_password,
                                                                               std::string_view new_password) const {
  const CloudChangePasswordRequest body{std::string(current_password), std::string(new_password)};
  co_return co_await post_once(*this, "/v1/auth/change-password", access_token, wevi_proto::json::write_text(body),
                               "change password failed: ");
}

asio::awaitable<std::expected<void, std::string>> CloudClient::sign_out_zivara_device(
    std::string_view access_token, std::string_view device_id, const CloudZivaraDeviceSignOutRequest& request) const {
  co_return co_await post_once(*this, "/v1/mesh/devices/" + wevi_proto::url::percent_encode(device_id) + "/signout",
                               access_token, wevi_proto::json::write_text(request), "zivara device signout failed: ");
}

asio::awaitable<std::expected<CloudForgotPasswordResponse, std::string>> CloudClient::request_password_reset(
    std::string_view email, std::string_view locale) const {
  const CloudForgotPasswordRequest body{std::string(email), std::string(locale)};
  auto reply = co_await send_once(
      shared_http_,
      cloud_request("POST", base_url_ + "/v1/auth/password/forgot", std::nullopt, wevi_proto::json::write_text(body)),
      "password reset request failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  co_return decode_body<CloudForgotPasswordResponse>(*reply, "invalid password reset response: ");
}

asio::awaitable<std::expected<void, std::string>> CloudClient::confirm_password_reset(
    std::string_view email, std::string_view code, std::string_view new_password) const {
  const CloudResetPasswordRequest body{std::string(email), std::string(code), std::string(new_password)};
  co_return co_await post_once(*this, "/v1/auth/password/reset", std::nullopt, wevi_proto::json::write_text(body),
                               "password reset confirmation failed: ");
}

}  // namespace wevi_zivara::cloud
