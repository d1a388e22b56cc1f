// The application's own sign-in calls: registration and the start of the
// single sign-on through the browser.
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/reply.hpp"

namespace wevi_zivara::cloud {

using namespace wevi_proto::cloud;

asio::awaitable<std::expected<CloudLoginResponse, std::string>> CloudClient::register_account(
    const CloudRegisterRequest& request) const {
  auto reply = co_await post_password_resilient(*this, "/v1/auth/register", wevi_proto::json::write_text(request),
                                                "cloud register request failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  co_return decode_body<CloudLoginResponse>(*reply, "invalid cloud register response: ");
}

asio::awaitable<std::expected<CloudAppSsoStartResponse, std::string>> CloudClient::app_sso_start(
    const CloudAppSsoStartRequest& request) const {
  auto reply = co_await send_once(
      shared_http_,
      cloud_request("POST", base_url_ + "/v1/auth/app-sso/start", std::nullopt, wevi_proto::json::write_text(request)),
      "App SSO start failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success())
    co_return std::unexpected("app_sso_start_" + std::to_string(reply->status) + ": " + err_message(*reply));
  co_return decode_body<CloudAppSsoStartResponse>(*reply, "invalid App SSO start JSON: ");
}

}  // namespace wevi_zivara::cloud
