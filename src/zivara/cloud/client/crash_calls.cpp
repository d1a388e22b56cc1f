// The anonymous crash report upload: no account credential, its own user agent.
#include "proto/crash/upload.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/reply.hpp"

namespace wevi_zivara::cloud {

asio::awaitable<std::expected<wevi_proto::crash::AnonymousCrashReportResponse, std::string>>
CloudClient::submit_anonymous_crash_report(const wevi_proto::crash::AnonymousCrashReportRequest& request) const {
  std::string base = base_url_;
  while (base.ends_with('/')) base.pop_back();
  auto built =
      cloud_request("POST", base + "/v1/public/crash-reports", std::nullopt, wevi_proto::json::write_text(request));
  if (built) built->headers.push_back({"User-Agent", "WeviCrashGuard/1.0", false});
  auto sending = send_once(shared_http_, std::move(built), "anonymous crash upload failed: ");
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  co_return decode_body<wevi_proto::crash::AnonymousCrashReportResponse>(*reply, "invalid crash report response: ");
}

}  // namespace wevi_zivara::cloud
