#include "app/qr_login/desktop.hpp"

#include <asio/this_coro.hpp>

#include "app/commands/account/activation.hpp"
#include "app/commands/connect/cloud_lease.hpp"
#include "app/qr_login/challenge.hpp"
#include "app/qr_login/link.hpp"
#include "app/qr_login/listener.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/hidden_controls.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/ifaces/classify.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::qr_login {

using namespace wevi_proto::json;
using V = DesktopQrLoginChallengeView;

WEVI_JSON_RECORD_IMPL(DesktopQrLoginChallengeView, "DesktopQrLoginChallengeView", Positional::No,
                      required("qr_id", &V::qr_id), required("qr_uri", &V::qr_uri),
                      required("expires_at_ms", &V::expires_at_ms), required("status", &V::status),
                      optional("scanner_email", &V::scanner_email), optional("scanner_name", &V::scanner_name),
                      required("trust_mode", &V::trust_mode), required("idle_timeout_mins", &V::idle_timeout_mins),
                      optional("session", &V::session))

namespace {

using namespace wevi_zivara::rt::race_operators;
using wevi_proto::cloud::CloudQrCreateRequest;
using wevi_proto::cloud::CloudQrCreateResponse;
using wevi_proto::cloud::DeviceTrustMode;
using wevi_zivara::cloud::CloudClient;

std::string trust_text(DeviceTrustMode mode) {
  return std::string(mode == DeviceTrustMode::Temporary ? commands::kTemporaryTrust : commands::kTrustedTrust);
}

// The listener serves IPv4 only: the first three IPv4 entries.
std::vector<std::string> link_addrs(const QrLoginEnv& env, std::uint16_t port) {
  std::vector<std::string> found = env.lan_ips ? env.lan_ips(port) : wevi_zivara::ifaces::detect_local_lan_ips(port);
  std::vector<std::string> out;
  for (auto& a : found) {
    if (out.size() == kMaxLinkAddrs) break;
    if (!a.empty() && a.front() != '[') out.push_back(std::move(a));
  }
  return out;
}

asio::awaitable<std::optional<CloudQrCreateResponse>> create_cloud_challenge(std::string base,
                                                                             CloudQrCreateRequest request) {
  const auto cloud = CloudClient::create(base);
  auto call = cloud.qr_create(request);
  auto created = co_await wevi_zivara::rt::with_timeout(std::move(call), kCloudCreateLimit);
  if (!created || !*created) co_return std::nullopt;
  co_return std::move(**created);
}

// The held key, else the one the challenge's cloud announces (then trusted
// from here on); none when neither comes within the start's limit.
asio::awaitable<std::optional<std::string>> authority_key_for(std::string base, std::optional<std::string> held) {
  if (held) co_return held;
  const auto cloud = CloudClient::create(base);
  auto call = cloud.fetch_authority_pubkey();
  auto fetched = co_await wevi_zivara::rt::with_timeout(std::move(call), kCloudCreateLimit);
  if (!fetched || !*fetched) co_return std::nullopt;
  wevi_zivara::cloud::set_trusted_cloud_authority_pubkey(**fetched);
  co_return std::move(**fetched);
}

DesktopQrLoginChallengeView expired_view(std::string qr_id, std::string qr_uri, std::uint64_t expires_at_ms) {
  V v;
  v.qr_id = std::move(qr_id);
  v.qr_uri = std::move(qr_uri);
  v.expires_at_ms = expires_at_ms;
  v.status = "expired";
  return v;
}

// What a poll copies of the held challenge.
struct PollCopy {
  V view;
  DeviceTrustMode trust_mode = DeviceTrustMode::Trusted;
  std::optional<ConfirmedQrLogin> login;
  std::optional<std::string> cloud_url, cloud_qr_id, cloud_secret;
};

}  // namespace

std::string resolve_qr_cloud_base(const std::optional<std::string>& cloud_url) {
  std::string_view t = cloud_url ? wevi_proto::unicode::trim_white_space(*cloud_url) : std::string_view();
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return t.empty() ? std::string(commands::official_cloud_api_base()) : std::string(t);
}

asio::awaitable<QrViewResult> start_desktop_qr_challenge(std::shared_ptr<ZivaraAppState> state,
                                                         std::optional<std::string> cloud_url, QrLoginEnv env) {
  (void)take_challenge(*state->desktop_qr_challenge);
  const std::string base = resolve_qr_cloud_base(cloud_url);
  const std::string qr_id = "wqr_" + wevi_zivara::vault::random_uuid_hex().substr(0, 20);
  const std::string nonce = wevi_zivara::vault::random_uuid_hex();
  const std::uint64_t expires_at_ms = state->clock().unix_millis() + kQrChallengeLifetimeMs;
  const std::string device_name = env.device_name ? env.device_name() : detect_system_device_name();

  const auto ex = co_await asio::this_coro::executor;
  auto listener = open_qr_auth_listener(ex);
  if (!listener) co_return std::unexpected(std::string(kBindFailed) + listener.error());
  std::error_code ec;
  const auto bound = listener->local_endpoint(ec);
  const std::uint16_t port = ec ? 0 : bound.port();
  std::vector<std::string> lan = link_addrs(env, port);

  CloudQrCreateRequest request;
  request.device_id = state->device_id;
  request.device_name = device_name;
  request.os_platform = "linux";
  request.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
  request.apk_flavor = wevi_proto::AndroidApkFlavor::Full;
  request.public_key_hex = state->host_pubkey_hex;
  auto held_key = env.authority_key ? env.authority_key() : wevi_zivara::cloud::trusted_cloud_authority_pubkey();
  // Both within the same 4.5 s; named first, as g++ 12 mishandles
  // temporaries of a co_await expression.
  auto create = create_cloud_challenge(base, std::move(request));
  auto key = authority_key_for(base, std::move(held_key));
  auto both = std::move(create) && std::move(key);
  auto [created, authority_key] = co_await std::move(both);

  QrLinkFields link;
  link.qr_id = qr_id;
  link.nonce = nonce;
  link.device_id = state->device_id;
  link.device_name = device_name;
  link.public_key_hex = state->host_pubkey_hex;
  link.lan_addrs = std::move(lan);
  if (created) link.cloud_qr_id = created->qr_id;
  link.cloud_url = base;
  const std::string qr_uri = build_qr_login_uri(link);

  auto [stop_tx, stop_rx] = wevi_zivara::rt::make_watch(false);
  auto challenge = std::make_shared<ActiveDesktopQrChallenge>(std::move(stop_tx));
  challenge->qr_id = qr_id;
  challenge->nonce = nonce;
  challenge->qr_uri = qr_uri;
  challenge->cloud_url = base;
  if (created) {
    challenge->cloud_qr_id = std::move(created->qr_id);
    challenge->cloud_secret = std::move(created->secret.value);
  }
  challenge->expires_at_ms = expires_at_ms;
  ChallengePtr replaced;
  // A poisoned slot stores nothing: the code can then never be confirmed,
  // and the challenge going here stops its listener.
  (void)state->desktop_qr_challenge->with([&](ChallengePtr& c) { replaced = std::exchange(c, std::move(challenge)); });
  if (replaced) replaced->stop_signal.send(true);

  QrListenerContext ctx;
  ctx.qr_id = qr_id;
  ctx.nonce = nonce;
  ctx.slot = state->desktop_qr_challenge;
  ctx.clock = &state->clock();
  ctx.authority_pubkey_hex = std::move(authority_key);
  ctx.device_id = state->device_id;
  ctx.host_pubkey_hex = state->host_pubkey_hex;
  serve_qr_auth_listener(ex, std::move(*listener), std::move(stop_rx), std::move(ctx));

  V view;
  view.qr_id = qr_id;
  view.qr_uri = qr_uri;
  view.expires_at_ms = expires_at_ms;
  view.status = "pending";
  co_return view;
}

asio::awaitable<QrViewResult> poll_desktop_qr_challenge(std::shared_ptr<ZivaraAppState> state, std::string qr_id,
                                                        QrLoginEnv env) {
  const std::uint64_t now = state->clock().unix_millis();
  auto& slot = *state->desktop_qr_challenge;
  std::optional<V> gone;
  PollCopy copy;
  ChallengePtr expired;
  const auto looked = slot.with([&](ChallengePtr& c) {
    if (!c || c->qr_id != qr_id || c->expires_at_ms <= now) {
      gone = c ? expired_view(qr_id, c->qr_uri, c->expires_at_ms) : expired_view(qr_id, "", 0);
      if (c && c->expires_at_ms <= now) expired = std::exchange(c, nullptr);
      return;
    }
    copy.view.qr_id = qr_id;
    copy.view.qr_uri = c->qr_uri;
    copy.view.expires_at_ms = c->expires_at_ms;
    copy.view.status = c->status;
    copy.view.scanner_email = c->scanner_email;
    copy.view.scanner_name = c->scanner_name;
    copy.trust_mode = c->trust_mode;
    copy.view.idle_timeout_mins = c->idle_timeout_mins;
    copy.login = std::exchange(c->confirmed_login, std::nullopt);
    if (!copy.login && c->cloud_qr_id && c->cloud_secret) {
      copy.cloud_url = c->cloud_url;
      copy.cloud_qr_id = c->cloud_qr_id;
      copy.cloud_secret = c->cloud_secret;
    }
  });
  if (!looked) co_return std::unexpected(std::string(kQrLockPoisoned));
  if (expired) expired->stop_signal.send(true);
  if (gone) co_return std::move(*gone);

  if (copy.cloud_qr_id) {
    const auto cloud = CloudClient::create(*copy.cloud_url);
    auto call = cloud.qr_status(*copy.cloud_qr_id, *copy.cloud_secret);
    auto status = co_await wevi_zivara::rt::with_timeout(std::move(call), kCloudStatusLimit);
    wevi_zivara::vault::secure_zero(*copy.cloud_secret);
    if (status && *status) {
      auto& reply = **status;
      if (reply.status == "confirmed" && reply.login) {
        copy.view.status = "confirmed";
        copy.trust_mode = reply.trust_mode;
        copy.view.idle_timeout_mins = commands::clamp_idle_minutes(reply.idle_timeout_mins);
        copy.login = ConfirmedQrLogin{std::move(*reply.login), copy.cloud_url};
      } else if (reply.status == "scanned" && copy.view.status == "pending") {
        copy.view.status = "scanned";
        copy.view.scanner_email = reply.scanner_email;
        copy.view.scanner_name = reply.scanner_name;
        (void)slot.with([&](ChallengePtr& c) {
          if (!c || c->qr_id != qr_id) return;
          c->status = "scanned";
          c->scanner_email = reply.scanner_email;
          c->scanner_name = reply.scanner_name;
        });
      }
    }
  }
  copy.view.trust_mode = trust_text(copy.trust_mode);

  if (copy.login) {
    (void)take_challenge(slot);
    commands::Activation how;
    how.cloud_base = std::move(copy.login->cloud_url);
    how.temporary = copy.trust_mode == DeviceTrustMode::Temporary;
    how.idle_timeout_mins = copy.view.idle_timeout_mins;
    copy.view.status = "confirmed";
    copy.view.session = commands::activate_logged_in_session(*state, std::move(copy.login->login), how, env.account);
  }
  // Who scanned is told by the phone or the cloud, and the window shows it in its status
  // line: nothing in it may reorder or hide the rest of that line.
  for (auto* text : {&copy.view.scanner_name, &copy.view.scanner_email})
    if (*text) **text = wevi_proto::unicode::without_hidden_controls(**text);
  co_return std::move(copy.view);
}

}  // namespace wevi_zivara_app_lib::qr_login
