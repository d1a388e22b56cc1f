#include "app/commands/account/app_sso.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "app/commands/account/activation.hpp"
#include "app/commands/account/external_url.hpp"
#include "app/commands/account/wakeup_listener.hpp"
#include "app/commands/connect/cloud_lease.hpp"
#include "proto/account/control_origin.hpp"
#include "proto/cloud_util/digest.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/vault/common.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::commands {

namespace {
using namespace wevi_proto::json;
using V = AppSsoChallengeView;
using wevi_proto::cloud::CloudAppSsoPollRequest;
using wevi_proto::cloud::CloudAppSsoStartRequest;
using wevi_proto::cloud::CloudAppSsoStartResponse;
using wevi_proto::cloud::DeviceTrustMode;
using wevi_zivara::cloud::CloudClient;
using FlowPtr = std::unique_ptr<ActiveAppSsoFlow>;

// Wipes the whole buffer, spare capacity included, and empties the text.
void wipe_text(std::string& text) {
  text.resize(text.capacity());
  wevi_zivara::vault::secure_zero(text);
  text.clear();
}

std::string trimmed_base(std::string_view url) {
  std::string_view t = wevi_proto::unicode::trim_white_space(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// Takes out whatever flow the slot holds (it is dropped by the caller, after
// the lock); a poisoned slot keeps what it holds.
FlowPtr take_flow() {
  return sso_slot::slot().with([](FlowPtr& f) { return std::exchange(f, nullptr); }).value_or(nullptr);
}

// 32 random bytes as 64 lower-case hex digits.
std::optional<std::string> new_verifier() {
  std::array<std::uint8_t, 32> raw{};
  if (!wevi_zivara::vault::fill_random(raw)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  wevi_zivara::vault::secure_zero(raw.data(), raw.size());
  return out;
}

// The values of a flow that a poll reply shows.
struct FlowCopy {
  std::string ticket_id, verification_code, authorize_url, control_origin, mesh_url, code_verifier;
  std::vector<wevi_proto::cloud::PublicOAuthProviderBrief> oauth_providers;
  std::uint64_t expires_at_ms = 0;
};

AppSsoChallengeView local_view(std::string ticket, std::string status) {
  AppSsoChallengeView v;
  v.ticket_id = std::move(ticket);
  v.status = std::move(status);
  return v;
}

}  // namespace

WEVI_JSON_RECORD_IMPL(AppSsoChallengeView, "AppSsoChallengeView", Positional::No, required("ticket_id", &V::ticket_id),
                      required("verification_code", &V::verification_code),
                      required("authorize_url", &V::authorize_url), required("control_origin", &V::control_origin),
                      required("expires_at_ms", &V::expires_at_ms), required("status", &V::status),
                      optional("approved_email", &V::approved_email), optional("approved_name", &V::approved_name),
                      required("trust_mode", &V::trust_mode), required("idle_timeout_mins", &V::idle_timeout_mins),
                      optional("session", &V::session), required("oauth_providers", &V::oauth_providers))

ActiveAppSsoFlow::ActiveAppSsoFlow(CloudAppSsoStartResponse started, std::string mesh, std::string verifier,
                                   wevi_zivara::rt::WatchSender<bool> cancel_sender)
    : ticket_id(std::move(started.ticket_id)),
      verification_code(std::move(started.verification_code)),
      authorize_url(std::move(started.authorize_url)),
      control_origin(std::move(started.control_origin)),
      mesh_url(std::move(mesh)),
      code_verifier(std::move(verifier)),
      oauth_providers(std::move(started.oauth_providers)),
      cancel(std::move(cancel_sender)),
      expires_at_ms(started.expires_at_ms) {}

ActiveAppSsoFlow::~ActiveAppSsoFlow() {
  cancel.send(true);
  wipe_text(code_verifier);
}

sso_slot::Slot& sso_slot::slot() {
  static Slot slot{"sso_slot"};
  return slot;
}

std::pair<std::string, std::string> resolve_mesh_and_control_urls(const ZivaraAppState& state,
                                                                  std::optional<std::string_view> cloud_url) {
  std::string mesh = cloud_url ? trimmed_base(*cloud_url) : std::string();
  if (mesh.empty())
    mesh =
        state.account
            .read([](const AccountSessionView& a) { return a.cloud_url ? trimmed_base(*a.cloud_url) : std::string(); })
            .value_or(std::string());
  if (mesh.empty()) {
    mesh = std::string(official_cloud_api_base());
    return {mesh, wevi_proto::cloud::resolve_control_center_origin_for_product(kSsoProduct, std::nullopt)};
  }
  std::string origin = wevi_proto::cloud::resolve_control_center_origin_for_product(kSsoProduct, mesh);
  return {std::move(mesh), std::move(origin)};
}

asio::awaitable<SsoResult> start_app_sso_flow(std::shared_ptr<ZivaraAppState> state,
                                              std::optional<std::string> provider_hint,
                                              std::optional<std::string> cloud_url, AccountEnv env) {
  (void)take_flow();
  auto [mesh_url, control_origin] = resolve_mesh_and_control_urls(*state, cloud_url);
  auto verifier = new_verifier();
  if (!verifier) co_return std::unexpected(std::string("App SSO start failed: no random source"));

  auto [cancel_tx, cancel_rx] = wevi_zivara::rt::make_watch(false);
  const std::uint64_t deadline = wevi_zivara::cloud::now_epoch_ms() + kWakeupListenerLifetimeMs;
  std::optional<std::uint16_t> loopback_port;
  {
    const auto ex = co_await asio::this_coro::executor;
    std::error_code ec;
    asio::ip::tcp::acceptor listener(ex);
    const asio::ip::tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
    wevi_zivara::rt::open_cloexec(listener, any_port.protocol(), ec);
    if (!ec) listener.bind(any_port, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      const auto bound = listener.local_endpoint(ec);
      if (!ec) {
        loopback_port = bound.port();
        const std::uint64_t now = wevi_zivara::cloud::now_epoch_ms();
        const std::uint64_t left = deadline > now ? deadline - now : 0;
        spawn_desktop_wakeup_listener(ex, std::move(listener), cancel_rx,
                                      std::chrono::milliseconds(std::max(left, kWakeupListenerMinRunMs)),
                                      env.focus_main_window);
      }
    }
  }

  CloudAppSsoStartRequest request;
  request.product = std::string(kSsoProduct);
  request.code_challenge_sha256 = wevi_proto::cloud::sha256_hex_str(*verifier);
  request.device_id = state->device_id;
  request.device_name = detect_system_device_name();
  request.os_platform = "linux";
  request.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
  request.apk_flavor = wevi_proto::AndroidApkFlavor::Full;
  request.public_key_hex = state->host_pubkey_hex;
  if (provider_hint) {
    std::string hint(wevi_proto::unicode::trim_white_space(*provider_hint));
    if (!hint.empty()) request.provider_hint = std::move(hint);
  }
  request.loopback_port = loopback_port;

  // On every failure below the cancel sender goes with this frame, which
  // ends the listener.
  const auto cloud = CloudClient::create(control_origin);
  auto call = cloud.app_sso_start(request);
  auto started = co_await std::move(call);
  if (!started) {
    wipe_text(*verifier);
    co_return std::unexpected(std::move(started.error()));
  }
  if (auto opened = open_platform_external_url(started->authorize_url); !opened) {
    wipe_text(*verifier);
    co_return std::unexpected(std::move(opened.error()));
  }

  AppSsoChallengeView view;
  view.ticket_id = started->ticket_id;
  view.verification_code = started->verification_code;
  view.authorize_url = started->authorize_url;
  view.control_origin = started->control_origin;
  view.expires_at_ms = started->expires_at_ms;
  view.status = "pending";
  view.oauth_providers = started->oauth_providers;

  auto flow = std::make_unique<ActiveAppSsoFlow>(std::move(*started), std::move(mesh_url), std::move(*verifier),
                                                 std::move(cancel_tx));
  FlowPtr replaced;
  (void)sso_slot::slot().with([&](FlowPtr& f) { replaced = std::exchange(f, std::move(flow)); });
  co_return view;
}

asio::awaitable<SsoResult> poll_app_sso_flow(std::shared_ptr<ZivaraAppState> state, std::string ticket_id,
                                             AccountEnv env) {
  const std::uint64_t now = wevi_zivara::cloud::now_epoch_ms();
  const std::string_view wanted = wevi_proto::unicode::trim_white_space(ticket_id);
  enum class Found { None, Other, Live };
  FlowCopy copy;
  FlowPtr expired;
  const auto found = sso_slot::slot().with([&](FlowPtr& f) {
    if (!f) return Found::None;
    copy = FlowCopy{f->ticket_id, f->verification_code, f->authorize_url,   f->control_origin,
                    f->mesh_url,  std::string(),        f->oauth_providers, f->expires_at_ms};
    if (f->ticket_id != wanted || f->expires_at_ms <= now) {
      if (f->expires_at_ms <= now) expired = std::exchange(f, nullptr);
      return Found::Other;
    }
    copy.code_verifier = f->code_verifier;
    return Found::Live;
  });
  if (!found) co_return std::unexpected(std::string(kSsoLockPoisoned));
  if (*found == Found::None) co_return local_view(std::move(ticket_id), "cancelled");
  if (*found == Found::Other) {
    AppSsoChallengeView v = local_view(std::move(ticket_id), "expired");
    v.verification_code = std::move(copy.verification_code);
    v.authorize_url = std::move(copy.authorize_url);
    v.control_origin = std::move(copy.control_origin);
    v.expires_at_ms = copy.expires_at_ms;
    co_return v;
  }

  CloudAppSsoPollRequest body{copy.code_verifier, state->device_id};
  wipe_text(copy.code_verifier);
  const auto cloud = CloudClient::create(copy.control_origin);
  auto call = cloud.app_sso_poll(ticket_id, body);
  auto reply = co_await std::move(call);
  wipe_text(body.code_verifier.value);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  AppSsoChallengeView view;
  view.ticket_id = std::move(ticket_id);
  view.verification_code = std::move(copy.verification_code);
  view.authorize_url = std::move(copy.authorize_url);
  view.control_origin = std::move(copy.control_origin);
  view.expires_at_ms = copy.expires_at_ms;
  view.oauth_providers = std::move(copy.oauth_providers);
  view.status = reply->status;
  view.approved_email = reply->approved_email;
  view.approved_name = reply->approved_name;
  const bool temporary = reply->trust_mode == DeviceTrustMode::Temporary;
  view.trust_mode = std::string(temporary ? kTemporaryTrust : kTrustedTrust);
  view.idle_timeout_mins = reply->idle_timeout_mins;

  if (reply->status == "approved" && reply->login) {
    (void)take_flow();
    Activation how;
    how.cloud_base = copy.mesh_url;
    how.temporary = temporary;
    how.idle_timeout_mins = clamp_idle_minutes(reply->idle_timeout_mins);
    view.session = activate_logged_in_session(*state, std::move(*reply->login), how, env);
    if (env.focus_main_window) env.focus_main_window();
  } else if (reply->status == "cancelled" || reply->status == "expired") {
    (void)take_flow();
  }
  co_return view;
}

void cancel_app_sso_flow() { (void)take_flow(); }

asio::awaitable<std::expected<std::vector<wevi_proto::cloud::PublicOAuthProviderBrief>, std::string>>
list_oauth_providers(std::shared_ptr<ZivaraAppState> state, std::optional<std::string> cloud_url) {
  const auto [mesh, origin] = resolve_mesh_and_control_urls(*state, cloud_url);
  (void)mesh;
  const auto cloud = CloudClient::create(origin);
  auto call = cloud.fetch_public_oauth_providers(kSsoProduct);
  auto providers = co_await std::move(call);
  co_return providers;
}

}  // namespace wevi_zivara_app_lib::commands
