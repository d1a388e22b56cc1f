#pragma once
// The cloud account service client: one resolved base address and the two
// process-wide HTTP clients (one that follows the system proxy, one that
// always connects directly), the resilient sender that moves a request once
// to the other client after a connection failure or a time-out, the error
// text of a failed reply and the choice of base address and fallbacks.
//
// A CloudClient holds no token: every call that needs one takes it as an
// argument. It is made per operation and cannot be copied (clone() makes the
// copy a background task owns).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "proto/account/control_origin.hpp"
#include "proto/account_feedback/feedback.hpp"
#include "proto/account_login/login.hpp"
#include "proto/account_login/password.hpp"
#include "proto/account_login/profile.hpp"
#include "proto/account_signin/enroll.hpp"
#include "proto/account_signin/qr.hpp"
#include "proto/account_signin/sso.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/relay_session.hpp"
#include "proto/crash/upload.hpp"
#include "zivara/cloud/client/http.hpp"
#include "zivara/cloud/client/public_content.hpp"
#include "zivara/cloud/client/update_check.hpp"
#include "zivara/net_profile/http_status.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::cloud::BUILTIN_CLOUD_BASE;
using wevi_proto::cloud::BUILTIN_CONTROL_API_BASE;
using wevi_proto::cloud::BUILTIN_PUBLIC_API_BASE;

// When true the resilient sender tries the direct client first. Relaxed
// reads and writes; the last write wins.
inline std::atomic<bool> PREFER_DIRECT_HTTP{false};

// The production client settings of each variant (8 s total, 2.6 s connect,
// 4 idle connections kept for 6 s, no-delay, "WeviZivara/0.1.8").
HttpClient make_http_client_inner(bool direct);
// Shares of the process-wide clients, built on first use. A slot whose lock a
// failed replacement left unusable gives a fresh client per call.
HttpClient shared_http_client();
HttpClient direct_http_client();
// The one of the two that PREFER_DIRECT_HTTP names, for a request sent once.
HttpClient preferred_http_client();
// What a change of network does to this client's state: PREFER_DIRECT_HTTP
// false, each existing client slot rebuilt and the public address cache
// emptied. Requests in flight keep the client they started with.
void reset_cloud_transports();
// Empties the public address cache.
void clear_whoami_cache();

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_epoch_ms();

struct ResolvedCloudBase {
  std::string primary;
  std::vector<std::string> fallbacks;
};
// A private base (not one of the three built-in ones, ASCII case ignored)
// stands alone; a built-in one takes the network profile's preferred and
// fallback "https://" bases and the built-in ones as fallbacks.
ResolvedCloudBase resolve_effective_cloud_base_url(std::string_view configured);

// Waits of the calls that set their own.
struct CloudClientOptions {
  const rt::Clock* clock = &rt::system_clock();  // dates the public address cache
  std::chrono::milliseconds whoami_direct_timeout{450};
  std::chrono::milliseconds whoami_shared_timeout{600};
};

// Ends the failure text of a request with a password that may have reached the cloud: it
// was not sent again, and whether to try once more is the user's decision.
inline constexpr std::string_view kPasswordNotResent =
    " (the password may have reached the cloud, so it was not sent again: try signing in again)";

using RequestBuilder = std::function<std::expected<HttpRequest, HttpError>(const HttpClient&)>;

class CloudClient {
 public:
  // `CloudClient::new`: the resolved primary of `base` and the process-wide clients.
  static CloudClient create(std::string_view base);
  // The same with given clients and waits.
  CloudClient(std::string base_url, HttpClient shared, HttpClient direct, CloudClientOptions options = {});
  CloudClient(CloudClient&&) = default;
  CloudClient& operator=(CloudClient&&) = default;
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  CloudClient clone() const;
  const std::string& base_url() const { return base_url_; }
  const HttpClient& shared_http() const { return shared_http_; }
  const HttpClient& direct_http() const { return direct_http_; }
  const CloudClientOptions& options() const { return options_; }

  // First on the preferred client; once more on the other one after a
  // connection failure or a time-out, flipping PREFER_DIRECT_HTTP when the
  // second answers. Both failing gives the first failure (may it have been
  // delivered: by either attempt). Any reply, whatever
  // its status, is returned as it is. A single-delivery request (a password)
  // is sent again only when its first attempt surely never reached the cloud.
  asio::awaitable<HttpResult> send_resilient(RequestBuilder build) const;

  // "error", else "message" (a non-blank JSON string, untrimmed), else
  // "HTTP <code> <reason>: <body>" or, for a blank body, "HTTP <code> <reason>".
  static std::string extract_err_message(long status, std::string_view body);

  // GET "/v1/mesh/authority-pubkey" once on the shared client: the key as the
  // cloud states it (checked only when it is taken). Errors:
  // "fetch authority pubkey failed: <error>", "authority pubkey status <status>",
  // the body's read or JSON error, "missing authority_pubkey_hex".
  asio::awaitable<std::expected<std::string, std::string>> fetch_authority_pubkey() const;

  // The public address the cloud sees, from the process-wide cache, without
  // waiting: a fresh entry (younger than 300 s) for this base is returned;
  // otherwise a background refresh is started (one per base at a time) and
  // a stale entry for this base, or none, is returned.
  std::optional<std::string> cached_whoami_nonblocking() const;
  // GET "/v1/rendezvous/whoami": a fresh cache entry, else the direct client
  // within the direct wait, then the shared one within its own; a good
  // answer replaces the cache entry. Errors: "whoami request failed: ...",
  // "whoami status <status>", "invalid whoami JSON: ...", "empty observed_ip".
  asio::awaitable<std::expected<std::string, std::string>> whoami() const;

  // POST "/v1/relay/client-receipt" (bearer) through the resilient sender;
  // any 2xx succeeds. Errors: "report relay traffic receipt failed: ...", or
  // the failed reply's text.
  asio::awaitable<std::expected<void, std::string>> report_relay_traffic_receipt(
      std::string_view access_token, const wevi_proto::cloud::RelayTrafficReceiptRequest& receipt) const;

  // GET "/v1/mesh/policy?device_id=<encoded>" (bearer) through the resilient
  // sender. Errors: "cloud policy refresh failed: ...",
  // "cloud policy refresh rejected (<status>): <body>", "invalid cloud policy JSON: ...".
  asio::awaitable<std::expected<wevi_proto::cloud::CloudPolicyRefreshResponse, std::string>> refresh_policy(
      std::string_view access_token, std::string_view device_id) const;

  // GET "/v1/mesh/nodes" (bearer) through the resilient sender: the records in
  // the cloud's order. Errors: "list mesh nodes failed: ...",
  // "list mesh nodes rejected (<status>): <body>", "invalid mesh node list: ...".
  asio::awaitable<std::expected<std::vector<wevi_proto::cloud::MeshNodeSummary>, std::string>> list_nodes(
      std::string_view access_token) const;

  // POST "/v1/mesh/peers/resolve" {"peer_code": <text>} (bearer) through the
  // resilient sender: the node a peer code or device id names. Errors:
  // "resolve peer failed: ...", the failed reply's text,
  // "invalid peer summary JSON: ...".
  asio::awaitable<std::expected<wevi_proto::cloud::MeshNodeSummary, std::string>> resolve_mesh_peer(
      std::string_view access_token, std::string_view peer_code) const;

  // POST "/v1/mesh/devices/enroll-token" (bearer) through the resilient sender.
  // Errors: "create enroll token failed: ...", the failed reply's text,
  // "invalid enroll token JSON: ...".
  asio::awaitable<std::expected<wevi_proto::cloud::CloudDeviceEnrollCreateResponse, std::string>>
  create_device_enroll_token(std::string_view access_token,
                             const wevi_proto::cloud::CloudDeviceEnrollCreateRequest& request) const;

  // POST "/v1/auth/refresh" and PUT "/v1/auth/profile" (bearer, absent values
  // left out) through the resilient sender. Errors: "cloud session refresh
  // failed: ..." / "update profile failed: ...", the failed reply's text,
  // "invalid cloud refresh response: ..." / "decode update profile response failed: ...".
  asio::awaitable<std::expected<wevi_proto::cloud::CloudLoginResponse, std::string>> refresh_session(
      std::string_view refresh_token, std::string_view device_id) const;
  asio::awaitable<std::expected<wevi_proto::cloud::CloudUserProfileResponse, std::string>> update_profile(
      std::string_view access_token, std::optional<std::string> display_name, std::optional<std::string> avatar) const;
  // GET "/v1/auth/profile" (bearer) through the resilient sender. Errors:
  // "fetch profile failed: ...", the failed reply's text,
  // "decode profile response failed: ...".
  asio::awaitable<std::expected<wevi_proto::cloud::CloudUserProfileResponse, std::string>> get_profile(
      std::string_view access_token) const;

  // The password calls: POST once on the shared client, the values sent as
  // given. Errors: "delete account failed: ...", "change password failed: ...",
  // "password reset request failed: ...", "password reset confirmation failed: ...",
  // the failed reply's text, "invalid password reset response: ...".
  asio::awaitable<std::expected<void, std::string>> delete_account(std::string_view access_token,
                                                                   std::string_view password) const;
  asio::awaitable<std::expected<void, std::string>> change_password(std::string_view access_token,
                                                                    std::string_view current_password,
                                                                    std::string_view new_password) const;
  asio::awaitable<std::expected<wevi_proto::cloud::CloudForgotPasswordResponse, std::string>> request_password_reset(
      std::string_view email, std::string_view locale) const;
  asio::awaitable<std::expected<void, std::string>> confirm_password_reset(std::string_view email,
                                                                           std::string_view code,
                                                                           std::string_view new_password) const;
  // POST "/v1/mesh/devices/<id, percent-encoded>/signout" (bearer) once on the
  // shared client, asking the cloud to sign that device out; any 2xx
  // succeeds, its body unread. Errors: "zivara device signout failed: ...",
  // the failed reply's text.
  asio::awaitable<std::expected<void, std::string>> sign_out_zivara_device(
      std::string_view access_token, std::string_view device_id,
      const wevi_proto::cloud::CloudZivaraDeviceSignOutRequest& request) const;

  // The sign-in of a device: POST "/v1/auth/login" and
  // "/v1/mesh/devices/enroll-redeem" through the resilient sender, the body
  // (password or token) wiped after use. The password goes out at most once
  // unless a connection surely failed before it was sent; a failure after it
  // may have reached the cloud ends with kPasswordNotResent. Errors: "cloud
  // login request failed: ..." / "redeem enroll token failed: ...", the
  // failed reply's text, "invalid cloud login response: ..." / "invalid
  // enroll redeem JSON: ...".
  asio::awaitable<std::expected<wevi_proto::cloud::CloudLoginResponse, std::string>> login(
      const wevi_proto::cloud::CloudLoginRequest& request) const;
  asio::awaitable<std::expected<wevi_proto::cloud::CloudDeviceEnrollRedeemResponse, std::string>>
  redeem_device_enroll_token(const wevi_proto::cloud::CloudDeviceEnrollRedeemRequest& request) const;

  // POST "/v1/auth/app-sso/<trimmed, encoded ticket>/poll" once on the shared
  // client. Errors: "App SSO poll failed: ...", "app_sso_poll_<code>: <text>",
  // "invalid App SSO poll JSON: ...".
  asio::awaitable<std::expected<wevi_proto::cloud::CloudAppSsoPollResponse, std::string>> app_sso_poll(
      std::string_view ticket_id, const wevi_proto::cloud::CloudAppSsoPollRequest& body) const;
  // GET "/v1/public/oauth-providers?product=<trimmed, encoded>" once on the
  // shared client. Errors: "fetch OAuth providers failed: ...",
  // "oauth providers status <status>", "invalid OAuth providers JSON: ...".
  asio::awaitable<std::expected<std::vector<wevi_proto::cloud::PublicOAuthProviderBrief>, std::string>>
  fetch_public_oauth_providers(std::string_view product) const;

  // POST "/v1/auth/register" through the resilient sender, the body (with
  // the password) wiped after use and sent at most once as the sign-in's. Errors: "cloud register request failed:
  // ...", the failed reply's text, "invalid cloud register response: ...".
  asio::awaitable<std::expected<wevi_proto::cloud::CloudLoginResponse, std::string>> register_account(
      const wevi_proto::cloud::CloudRegisterRequest& request) const;
  // POST "/v1/auth/app-sso/start" once on the shared client, no token.
  // Errors: "App SSO start failed: ...", "app_sso_start_<code>: <text>",
  // "invalid App SSO start JSON: ...".
  asio::awaitable<std::expected<wevi_proto::cloud::CloudAppSsoStartResponse, std::string>> app_sso_start(
      const wevi_proto::cloud::CloudAppSsoStartRequest& request) const;

  // The QR login: create and status through the resilient sender (id and
  // secret percent-encoded), the scan (bearer, no body) once on the shared
  // client. Errors: "QR create failed: ...", "qr_create_<code>: <text>",
  // "invalid QR create JSON: ..."; "QR status failed: ...", the failed reply's
  // text alone, "invalid QR status JSON: ..."; "QR scan notify failed: ...",
  // "qr_scan_<code>: <text>", the JSON reader's text alone.
  asio::awaitable<std::expected<wevi_proto::cloud::CloudQrCreateResponse, std::string>> qr_create(
      const wevi_proto::cloud::CloudQrCreateRequest& request) const;
  asio::awaitable<std::expected<wevi_proto::cloud::CloudQrStatusResponse, std::string>> qr_status(
      std::string_view qr_id, std::string_view secret) const;
  asio::awaitable<std::expected<nlohmann::json, std::string>> qr_scan(std::string_view access_token,
                                                                      std::string_view qr_id) const;

  // Feedback, once on the shared client: the submission with the trimmed
  // token when one is left, the lookup without any. Errors: "submit feedback
  // failed: ..." / "lookup feedback failed: ...", the failed reply's text,
  // "invalid feedback submit response: ..." / "invalid feedback lookup json: ...".
  asio::awaitable<std::expected<wevi_proto::cloud::CloudFeedbackSubmitResponse, std::string>> submit_feedback(
      std::optional<std::string_view> access_token, const wevi_proto::cloud::CloudFeedbackSubmitRequest& payload) const;
  asio::awaitable<std::expected<std::vector<wevi_proto::cloud::CloudFeedbackStatusItem>, std::string>>
  lookup_feedback_tickets(const std::vector<wevi_proto::cloud::CloudFeedbackLookupTicket>& tickets) const;

  // POST "<base without trailing '/'>/v1/public/crash-reports" once on the
  // shared client, with the user agent "WeviCrashGuard/1.0" and never an
  // Authorization header. Errors: "anonymous crash upload failed: ...", the
  // failed reply's text alone, "invalid crash report response: ...".
  asio::awaitable<std::expected<wevi_proto::crash::AnonymousCrashReportResponse, std::string>>
  submit_anonymous_crash_report(const wevi_proto::crash::AnonymousCrashReportRequest& request) const;

  // GET "/v1/public/announcements?product=wevi-remote" through the resilient
  // sender. Errors: "拉取官方公告失败: ...", "官方公告服务状态 <status>", "解析官方公告失败: ...".
  asio::awaitable<std::expected<std::vector<ClientAnnouncementItem>, std::string>> fetch_public_announcements() const;

  // GET "/v1/public/changelogs?product=<trimmed, encoded>" once on the shared
  // client: the entries in the cloud's order. Errors: "fetch changelogs failed: ...",
  // the failed reply's text, "invalid changelogs json: ...".
  asio::awaitable<std::expected<std::vector<wevi_proto::cloud::PublicChangelogEntry>, std::string>>
  fetch_public_changelogs(std::string_view product) const;

  // The plain release check (full installers only) and the smart check over
  // the OTA manifest, which falls back to the plain one whenever the manifest
  // cannot be had (its failure is never reported). Plain check errors:
  // "检查更新失败: ...", "检查更新返回状态 <status>", "解析更新信息失败: ...".
  asio::awaitable<std::expected<AppUpdateCheckView, std::string>> check_latest_release(
      std::string_view product, std::string_view platform_slot, std::string_view current_version) const;
  asio::awaitable<std::expected<AppUpdateCheckView, std::string>> check_smart_app_update(
      std::string_view product, std::string_view platform_slot, std::string_view native_version,
      std::string_view effective_version, std::uint32_t ipc_abi, bool use_ota_manifest) const;
  asio::awaitable<std::expected<AppUpdateCheckView, std::string>> check_smart_app_update_unboxed(
      std::string_view product, std::string_view platform_slot, std::string_view native_version,
      std::string_view effective_version, std::uint32_t ipc_abi, bool use_ota_manifest) const;
  // `existing` when given; else the change-log entry whose version (blanks and
  // leading "v"s removed) equals the target's; none on any failure.
  asio::awaitable<std::optional<wevi_proto::cloud::PublicChangelogEntry>> resolve_target_changelog_fallback(
      std::optional<wevi_proto::cloud::PublicChangelogEntry> existing, std::string_view product,
      std::string_view target_version) const;

 private:
  std::string base_url_;
  HttpClient shared_http_;
  HttpClient direct_http_;
  CloudClientOptions options_;
};

// "404 Not Found"; "<unknown status code>" as the phrase of codes without one.
using net_profile::describe_status;

// A request of the shapes the cloud calls use: `method` on `url`, with the
// bearer token when given and the JSON body when given.
std::expected<HttpRequest, HttpError> cloud_request(std::string method, std::string url,
                                                    std::optional<std::string_view> bearer_token = std::nullopt,
                                                    std::optional<std::string> json_body = std::nullopt);

}  // namespace wevi_zivara::cloud
