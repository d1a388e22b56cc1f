/*
 * Manages the one private node this device may use: checking and storing its configuration, and
 * keeping a standby link in its relay room while hosting is active. The configuration lives in
 * memory with a file behind it, and readers go through private_cloud_config, which prefers memory.
 * Setting it proves the node with a probe first, then writes the file, then memory, and clearing
 * empties the file before memory. Both end in reconfigure_private_cloud_standby, which derives the
 * host's settings and the link from what is stored, so it must run after the stores.
 */
#include "app/commands/connect/private_cloud.hpp"

#include <fmt/format.h>

#include "app/commands/connect/mesh_registration.hpp"
#include "app/commands/connect/pipeline.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/cloud/relay/self_hosted_room.hpp"
#include "zivara/cloud/relay/standby_link.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara_app_lib::commands {

namespace cloud = wevi_zivara::cloud;
namespace proto = wevi_proto::cloud;
using wevi_proto::unicode::trim_white_space;

std::string private_cloud_text::unreachable(std::string_view ws_url, std::string_view why) {
  return fmt::format("无法连接自建私有节点 ({}): {}", ws_url, why);
}

WEVI_JSON_RECORD_IMPL(PrivateCloudStatusView, "PrivateCloudStatusView", wevi_proto::json::Positional::No,
                      wevi_proto::json::required("enabled", &PrivateCloudStatusView::enabled),
                      wevi_proto::json::required("ws_url", &PrivateCloudStatusView::ws_url),
                      wevi_proto::json::required("has_key", &PrivateCloudStatusView::has_key),
                      wevi_proto::json::required("peer_code", &PrivateCloudStatusView::peer_code),
                      wevi_proto::json::required("device_id", &PrivateCloudStatusView::device_id))

namespace {

// A key of white space only counts as none, although the configuration holds a value.
bool config_has_key(const cloud::StandbySelfHostedConfig& c) {
  return c.access_token && !trim_white_space(*c.access_token).empty();
}

// The host part of a normalised "ws://host:port/path" address.
std::string_view url_host(std::string_view url) {
  url.remove_prefix(url.find("://") + 3);
  url = url.substr(0, url.find('/'));
  if (url.starts_with('[')) return url.substr(1, url.find(']') - 1);
  return url.substr(0, url.rfind(':'));
}

bool private_or_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  // A host name does not parse as an address and so gives false; names are not resolved.
  const auto ip = wevi_zivara::ws::parse_ip(host);
  return ip && wevi_zivara::ws::is_private_lan_ip(*ip);
}

}  // namespace

// Because an empty slot falls back to the file, emptying the memory alone does not remove a
// configuration.
std::optional<cloud::StandbySelfHostedConfig> private_cloud_config(ZivaraAppState& state) {
  auto held = state.standby_config.read([](const auto& c) { return c; }).value_or(std::nullopt);
  if (held) return held;
  return cloud::load_standby_self_hosted(state.data_dir);
}

proto::SelfHostedRelayNode private_cloud_relay(const cloud::StandbySelfHostedConfig& config) {
  proto::SelfHostedRelayNode relay;
  relay.id = std::string(kPrivateCloudRelayId);
  relay.name = std::string(kPrivateCloudRelayName);
  relay.ws_url = config.ws_url;
  // Without a key the relay's token is left unset, not set to empty text.
  if (config.access_token) relay.access_token = proto::SecretText(*config.access_token);
  return relay;
}

PrivateCloudStatusView current_private_cloud_status(ZivaraAppState& state) {
  PrivateCloudStatusView v;
  if (auto config = private_cloud_config(state)) {
    v.enabled = true;
    v.ws_url = config->ws_url;
    v.has_key = config_has_key(*config);
  }
  // The peer code and device id come from this device itself, so they are filled in even when no
  // private cloud is configured.
  v.peer_code = proto::derive_peer_code(state.device_id);
  v.device_id = state.device_id;
  return v;
}

// Can be called again after any change, since it works everything out anew from the stored state.
void reconfigure_private_cloud_standby(ZivaraAppState& state) {
  const auto config = private_cloud_config(state);
  // Either a private cloud or one saved relay is enough to switch this on, so clearing the private
  // cloud leaves it on while relays remain.
  state.agent_host->self_hosted_security_enforced.store(config.has_value() ||
                                                        !cloud::load_self_hosted_relays(state.data_dir).empty());
  const bool leased =
      state.account.read([](const AccountSessionView& a) { return a.lease.has_value(); }).value_or(false);
  // With a lease the cloud registration owns the bound user id.
  if (!leased) {
    const auto scope = private_cloud_scope_id(state);
    // The view points into the local scope text, which lives until the call returns. Without a
    // scope, none is passed, so an id from an earlier configuration is not kept.
    state.agent_host->set_bound_user_id(scope ? std::optional<std::string_view>(*scope) : std::nullopt);
  }
  if (config && hosting_active(*state.agent_host))
    start_private_cloud_standby(state, *config);
  else
    stop_private_cloud_standby(state);
}

void start_private_cloud_standby(ZivaraAppState& state, const cloud::StandbySelfHostedConfig& config) {
  std::optional<std::string_view> key;
  if (config.access_token) key = *config.access_token;
  // Controllers dial the room of this device's peer code; a configuration
  // the node would refuse (no key) starts nothing.
  auto url = cloud::self_hosted_room_host_url(config.ws_url, proto::derive_peer_code(state.device_id), key);
  // A running link is stopped too, since it belongs to a configuration that no longer gives a
  // room.
  if (!url) {
    stop_private_cloud_standby(state);
    return;
  }
  // A link already at this room keeps its leg there: a new link would take
  // that leg out of the room while a controller may be arriving on it. Any
  // other link, or one pausing after a failed leg, is told to stop and a new
  // one dials at once; a poisoned slot keeps no link running.
  (void)state.standby_link.with([&](std::optional<ZivaraAppState::StandbyLink>& slot) {
    // Returning early needs both the same room address and a link that is not resting. A changed
    // key or node that alters the address gets a new link.
    if (slot && slot->room_url == *url && !slot->resting->load()) return;
    if (slot) slot->stop.send(true);
    // One flag shared by the slot and the link: the link receives a copy of the pointer, and later
    // calls read it through the slot.
    auto resting = std::make_shared<std::atomic<bool>>(false);
    cloud::StandbyLinkConfig link{*url, state.agent_host};
    link.resting = resting;
    slot.emplace(*url, cloud::spawn_standby_link(std::move(link)), std::move(resting));
  });
}

void stop_private_cloud_standby(ZivaraAppState& state) {
  (void)state.standby_link.with([](std::optional<ZivaraAppState::StandbyLink>& slot) {
    // The stop goes out before the reset, which destroys the sender along with the slot.
    if (slot) slot->stop.send(true);
    slot.reset();
  });
}

// Looks at the saved relay list only; a private cloud configuration without any relay does not
// count here. A poisoned account lock reads as signed out.
bool is_pure_self_hosted_or_community_mode(ZivaraAppState& state) {
  const bool signed_in = state.account.read([](const AccountSessionView& a) { return a.signed_in; }).value_or(false);
  return !signed_in && !cloud::load_self_hosted_relays(state.data_dir).empty();
}

std::expected<std::string, std::string> normalize_private_cloud_address(std::string_view typed) {
  auto url = proto::normalize_private_node_ws_url(typed);
  if (!url) return url;
  if (trim_white_space(typed).find("://") == std::string_view::npos && !private_or_loopback_host(url_host(*url)))
    return std::unexpected(std::string(private_cloud_text::kNeedsWss));
  return url;
}

// Any 2xx is a success whatever the body says. 401 and 429 have texts of their own, and the rest,
// 503 for instance, takes its message from the reply.
std::expected<void, std::string> judge_private_node_probe(long status, std::string_view body) {
  if (status >= 200 && status <= 299) return {};
  if (status == 401) return std::unexpected(std::string(private_cloud_text::kWrongKey));
  if (status == 429) return std::unexpected(std::string(private_cloud_text::kRateLimited));
  return std::unexpected(cloud::CloudClient::extract_err_message(status, body));
}

asio::awaitable<std::expected<void, std::string>> probe_private_node_connection(std::string ws_url,
                                                                                std::string access_key,
                                                                                PrivateNodeProbeEnv env) {
  // Checked here as well as in the command that stores the key, so a direct caller also gets the
  // key's own error before anything is sent.
  auto key = proto::validate_self_hosted_access_key(std::string_view(access_key));
  if (!key) co_return std::unexpected(std::move(key.error()));
  cloud::HttpRequest request;
  request.url = proto::ws_to_http_base(ws_url) + "/v1/self-hosted/peers";
  request.timeout = env.timeout;
  auto header = cloud::make_header("x-wevi-relay-key", std::move(*key), true);
  if (!header) co_return std::unexpected(private_cloud_text::unreachable(ws_url, header.error().message));
  request.headers.push_back(std::move(*header));
  // A client given in the environment replaces the preferred one.
  const cloud::HttpClient http = env.http ? *env.http : cloud::preferred_http_client();
  auto sending = http.send(std::move(request));
  auto reply = co_await std::move(sending);
  // Without a reply there is no status to judge, so the transport's message is reported together
  // with the node's address.
  if (!reply) co_return std::unexpected(private_cloud_text::unreachable(ws_url, reply.error().message));
  // An unreadable body counts as empty.
  co_return judge_private_node_probe(reply->status, reply->body_error ? std::string_view() : reply->body);
}

asio::awaitable<std::expected<PrivateCloudStatusView, std::string>> set_private_cloud_config_inner(
    std::shared_ptr<ZivaraAppState> state, std::string node_addr, std::optional<std::string> access_key,
    PrivateNodeProbeEnv env) {
  auto url = normalize_private_cloud_address(node_addr);
  if (!url) co_return std::unexpected(std::move(url.error()));
  // Keeps an absent key apart from an empty one for the validation. The view points into
  // access_key and must not be used after the wipe below.
  std::optional<std::string_view> key_in;
  if (access_key) key_in = *access_key;
  auto key = proto::validate_self_hosted_access_key(key_in);
  wipe_pin(access_key);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // From here the validated key is wiped on each return, including a failed probe.
  HeldPin held_key(std::move(*key));

  // The probe gets copies of the address and key, as both are needed again for the stored
  // configuration. Until it succeeds nothing is changed, so a refused node leaves the earlier
  // configuration working.
  auto probe = probe_private_node_connection(*url, *held_key.value, std::move(env));
  if (auto proved = co_await std::move(probe); !proved) co_return std::unexpected(std::move(proved.error()));

  const cloud::StandbySelfHostedConfig config{*url, proto::derive_peer_code(state->device_id), *held_key.value};
  // The file is written before memory, so a failed save returns with the running configuration
  // unchanged.
  if (auto saved = cloud::save_standby_self_hosted(state->data_dir, config); !saved)
    co_return std::unexpected(std::move(saved.error()));
  (void)state->standby_config.with([&](auto& slot) { slot = config; });
  reconfigure_private_cloud_standby(*state);
  co_return current_private_cloud_status(*state);
}

PrivateCloudStatusView clear_private_cloud_config(ZivaraAppState& state) {
  // The file goes first: with the slot emptied while the file remained, a reader in between would
  // load the old configuration again.
  cloud::clear_standby_self_hosted(state.data_dir);
  (void)state.standby_config.with([](auto& slot) { slot.reset(); });
  reconfigure_private_cloud_standby(state);
  return current_private_cloud_status(state);
}

}  // namespace wevi_zivara_app_lib::commands
