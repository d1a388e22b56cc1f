/*
 * Turns a typed peer code or device id into one connected client by trying sources in a fixed
 * order: the account's directory, then the private cloud, then a LAN scan. A failed directory
 * lookup moves on to the next source, but once a node is found there, a failed connect ends the
 * command. With a private cloud configured the LAN scan is not reached, because that branch either
 * wins or returns its error. Whichever source wins, its client passes the same two checks, own
 * device and bookmarked key, before it is adopted. One connect lock per lookup key covers the
 * whole search.
 */
#include "app/commands/connect/peer_code.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "app/commands/connect/checked_connect.hpp"
#include "app/commands/connect/cloud_lease.hpp"
#include "app/commands/connect/private_cloud.hpp"
#include "app/commands/host_view.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/connect/smart_connect.hpp"
#include "zivara/cloud/relay/private_node_peers.hpp"
#include "zivara/cloud/relay/self_hosted_room.hpp"
#include "zivara/discovery/scan.hpp"
#include "zivara/rt/task_set.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara_app_lib::commands {

namespace cl = wevi_zivara::client;
namespace cloud = wevi_zivara::cloud;
namespace proto = wevi_proto::cloud;
namespace unicode = wevi_proto::unicode;
using wevi_zivara::discovery::DiscoveredPeer;

// Walks by code point, since white space such as U+3000 takes several bytes. A byte that does not
// decode is kept and advances by one, so the loop moves on even through malformed text. "123-456
// 789" gives "123456789".
std::string clean_peer_code(std::string_view typed) {
  std::string out;
  for (std::size_t i = 0; i < typed.size();) {
    const unicode::Decoded d = unicode::decode_at(typed, i);
    const bool drop = (d.valid && unicode::is_white_space(d.value)) || typed[i] == '-';
    const std::size_t len = d.valid ? d.len : 1;
    if (!drop) out.append(typed.substr(i, len));
    i += len;
  }
  return out;
}

// Dashes are removed from device ids too, so "ab-cd" has the code "abcd"; later comparisons
// therefore test the typed text as well as the code. Text made of dashes only, such as "--", has
// an empty code and keeps "--" as its lookup key.
TypedPeer typed_peer(std::string_view peer_id) {
  TypedPeer p;
  p.typed = std::string(unicode::trim_white_space(peer_id));
  p.code = clean_peer_code(p.typed);
  p.lookup_key = p.code.empty() ? p.typed : p.code;
  return p;
}

bool is_private_lan_endpoint_str(std::string_view endpoint) {
  const std::string_view t = unicode::trim_white_space(endpoint);
  if (t.starts_with("ws://") || t.starts_with("wss://")) return false;
  const auto addr = wevi_zivara::ws::parse_ip_socket_addr(t);
  if (!addr) return false;
  // Of IPv6 only the loopback ::1 counts; [fd00::1]:9000 gives false although that address is
  // local too.
  if (const auto* v6 = std::get_if<wevi_zivara::ws::Ipv6Bytes>(&addr->ip))
    return *v6 == wevi_zivara::ws::Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return wevi_zivara::ws::is_private_lan_ipv4(std::get<wevi_zivara::ws::Ipv4Bytes>(addr->ip));
}

namespace {

using ClientPtr = ZivaraAppState::ClientPtr;

// The directory lookup needs both the cloud address and the token, so signed_in asks for both. The
// lease user may still be absent then.
struct PeerAccount {
  std::optional<std::string> cloud_url, token, lease_user;
  bool signed_in() const { return cloud_url && token; }
};

// All three values are copied in one read, so they belong to the same state of the session. With a
// poisoned lock they stay absent, which reads as signed out.
PeerAccount peer_account_of(ZivaraAppState& state) {
  PeerAccount a;
  // A blank value becomes absent; any other is kept as stored, surrounding white space included.
  const auto counts = [](const std::optional<std::string>& v) {
    return v && !unicode::trim_white_space(*v).empty() ? v : std::nullopt;
  };
  (void)state.account.read([&](const AccountSessionView& v) {
    a.cloud_url = counts(v.cloud_url);
    a.token = counts(v.access_token);
    if (v.lease) a.lease_user = v.lease->user_id;
  });
  return a;
}

// The session address a beacon names: its sender with the beacon's WRP port.
std::string beacon_session_address(const DiscoveredPeer& p) {
  const std::string_view addr = p.addr;
  return std::string(addr.substr(0, addr.rfind(':'))) + ":" + std::to_string(p.beacon.wrp_port);
}

// Searches the registry under its lock and skips empty or disconnected entries. The host id is
// compared in three ways because the user may have typed a peer code, the full id, or an id whose
// dashes or spaces were cleaned away. A poisoned registry gives null, so the caller simply
// connects anew.
ClientPtr reusable_client(ZivaraAppState& state, const TypedPeer& peer) {
  return state.clients->clients
      .with([&](const ZivaraAppState::Clients::Map& m) -> ClientPtr {
        for (const auto& [id, c] : m) {
          if (!c || !c->is_connected()) continue;
          const std::string& host = c->identity.host_id;
          if ((!peer.code.empty() && proto::derive_peer_code(host) == peer.code) || host == peer.typed ||
              host == peer.code)
            return c;
        }
        return nullptr;
      })
      .value_or(nullptr);
}

// A connected client that is disconnected unless the race's winner takes it.
class ClaimedClient {
 public:
  explicit ClaimedClient(ClientPtr c) : client_(std::move(c)) {}
  ClaimedClient(ClaimedClient&& o) noexcept : client_(std::exchange(o.client_, nullptr)) {}
  ClaimedClient& operator=(ClaimedClient&&) = delete;
  // Runs for the loser of a race and for a result nobody collects; after take() or a move the
  // pointer is null and nothing is disconnected.
  ~ClaimedClient() {
    if (client_) client_->disconnect();
  }
  ClientPtr take() { return std::exchange(client_, nullptr); }

 private:
  ClientPtr client_;
};

// The room flag tells the race which attempt this is, since both deliver the same type and only
// the room's error text is reported.
struct Attempt {
  bool room = false;
  std::expected<ClaimedClient, std::string> result;
};

// What every smart connect of this command shares.
struct RaceCommon {
  std::optional<std::string> pin;
  std::string device_id, device_name;
  // The declared destructor suppresses the implicit move, so handing this struct on makes a copy,
  // and each copy wipes its own PIN.
  ~RaceCommon() { wipe_pin(pin); }
  cloud::SmartConnectInputs inputs(const proto::MeshNodeSummary& node) const {
    cloud::SmartConnectInputs in;
    in.security_pin = pin;
    in.controller_device_id = device_id;
    in.controller_device_name = device_name;
    in.controller_os = "linux";
    in.target = node;
    return in;
  }
};

asio::awaitable<Attempt> live_private_attempt(RaceCommon common, cloud::StandbySelfHostedConfig config,
                                              std::string code, std::optional<std::string> scope) {
  auto listing = cloud::list_private_node_peers(config.ws_url, config.access_token);
  auto nodes = co_await std::move(listing);
  if (!nodes) co_return Attempt{false, std::unexpected(std::move(nodes.error()))};
  // The pointer leads into the downloaded list, so that list must stay alive until inputs() has
  // copied the node.
  const proto::MeshNodeSummary* node = cloud::find_private_peer(*nodes, code);
  if (!node) co_return Attempt{false, std::unexpected(std::string(cloud::relay_text::kPeerNotInDirectory))};
  auto in = common.inputs(*node);
  in.scope_id = std::move(scope);
  auto racing = cloud::smart_connect_mesh_node(std::move(in));
  auto won = co_await std::move(racing);
  if (!won) co_return Attempt{false, std::unexpected(std::move(won.error()))};
  co_return Attempt{false, ClaimedClient(std::move(won->first))};
}

// The peer code serves twice: it names the room to join, and it is passed as the expectation on
// the host that answers there.
asio::awaitable<Attempt> room_attempt(ZivaraAppState& state, cloud::StandbySelfHostedConfig config, std::string code,
                                      std::optional<std::string> pin) {
  auto connecting =
      connect_room_expecting(state, config.ws_url, code, config.access_token, std::move(pin), {std::nullopt, code});
  auto connected = co_await std::move(connecting);
  if (!connected) co_return Attempt{true, std::unexpected(std::move(connected.error()))};
  co_return Attempt{true, ClaimedClient(std::move(*connected))};
}

// The two private attempts at once: the first success wins (the other is
// dropped, a client it made disconnected); both failing gives the room's text.
asio::awaitable<std::pair<bool, cl::ClientResult>> race_private_attempts(asio::awaitable<Attempt> live,
                                                                         asio::awaitable<Attempt> room) {
  // The set works on the executor this coroutine runs on. The caller starts it on a strand, so the
  // two attempts and the set's bookkeeping do not run at the same time.
  wevi_zivara::rt::TaskSet<Attempt> set(co_await asio::this_coro::executor);
  set.spawn(std::move(live));
  set.spawn(std::move(room));
  // Reported only when the room attempt ended by an exception and so left no text of its own.
  std::string room_error = "relay room attempt ended";
  while (auto outcome = co_await set.next()) {
    if (!*outcome) continue;  // ended by an exception: counts as a failure
    Attempt& a = **outcome;
    // take() empties the guard, so the winner stays connected when the attempt is destroyed.
    // Returning also destroys the set and with it the other attempt.
    if (a.result) co_return std::pair{a.room, cl::ClientResult(a.result->take())};
    if (a.room) room_error = std::move(a.result.error());
  }
  co_return std::pair{true, cl::ClientResult(std::unexpect, std::move(room_error))};
}

}  // namespace

asio::awaitable<HostViewResult> connect_private_cloud_peer_id_inner(std::shared_ptr<ZivaraAppState> state,
                                                                    std::string peer_id,
                                                                    std::optional<std::string> security_pin,
                                                                    PeerCodeEnv env) {
  HeldPin typed_pin(std::move(security_pin));
  const TypedPeer peer = typed_peer(peer_id);
  if (peer.typed.empty() && peer.code.empty()) co_return std::unexpected(std::string(peer_code_text::kEnterCode));
  // Checked before any lookup to spare the network work. The same test is repeated on the
  // connected client, whose host id is known only then.
  if (peer.code == proto::derive_peer_code(state->device_id) || peer.typed == state->device_id)
    co_return std::unexpected(std::string(kSelfConnectionRefused));
  // Must come before the credentials are gathered, because hello_credentials reads the active
  // lease.
  ensure_active_cloud_lease_synced(*state);
  // The trimmed copy replaces the typed text, which is wiped at once rather than kept through the
  // waits below.
  HeldPin pin(effective_pin(typed_pin.value));
  wipe_pin(typed_pin.value);

  // Keyed by the cleaned code, so "123-456-789" and "123456789" wait for each other. The second
  // caller then finds the first one's client in the reuse check, which is why that check stands
  // after the lock. The lock pointer is declared before the guard and so outlives it.
  auto lock = state->connect_lock_for("peer:" + peer.lookup_key);
  auto locking = lock->lock();
  const ConnectLock::Guard held = co_await std::move(locking);

  // A given PIN skips reuse, so that it goes with a new connect instead of being ignored.
  if (!pin.value)
    if (auto reused = reusable_client(*state, peer))
      co_return connected_host_view(*reused, reused->identity.endpoint_url, true);

  RaceCommon common{pin.value, state->device_id, resolve_local_device_name(state->data_dir)};
  const auto config = private_cloud_config(*state);
  const PeerAccount account = peer_account_of(*state);
  std::chrono::milliseconds lan_window = kSignedOutScanWindow;

  // What a connect through smart connect leaves: its kind and the node.
  struct Won {
    // Only the LAN path fills the address, and only a connect through a known node fills the node;
    // both are handed to the adoption at the end.
    ClientPtr client;
    ConnectionTransportKind kind;
    std::optional<proto::MeshNodeSummary> node;
    std::optional<std::string> addr;
  };
  std::optional<Won> won;

  if (account.signed_in()) {
    const cloud::CloudClient cloud_client = cloud::CloudClient::create(*account.cloud_url);
    auto resolving = cloud_client.resolve_mesh_peer(*account.token, peer.lookup_key);
    auto resolved = co_await std::move(resolving);
    if (resolved) {
      // A directory entry without LAN addresses gets a short scan, so that a device on the same
      // network can still be reached there. Beacons are matched by the full device id, and each
      // match adds one address.
      if (resolved->lan_addrs.empty()) {
        auto scanning = wevi_zivara::discovery::scan_lan_peers(kResolvedScanWindow.count(), env.lan_port, env.lan);
        const auto found = co_await std::move(scanning);
        for (const DiscoveredPeer& p : found)
          if (p.beacon.host_id == resolved->device_id) resolved->lan_addrs.push_back(beacon_session_address(p));
      }
      auto in = common.inputs(*resolved);
      // The inputs borrow the cloud client, which must live until the race has been awaited.
      in.cloud = &cloud_client;
      in.access_token = account.token;
      in.scope_id = account.lease_user;
      // Only the lease and its identity are taken from these credentials; token and lease user
      // come from the account copy read earlier.
      HelloCredentials credentials = hello_credentials(*state, false);
      in.context.lease = std::move(credentials.lease);
      in.context.lease_identity = std::move(credentials.lease_identity);
      auto racing = cloud::smart_connect_mesh_node(std::move(in));
      auto raced = co_await std::move(racing);
      if (!raced) co_return std::unexpected(std::move(raced.error()));
      // The cast relies on both enums giving each kind the same number; a kind added to one needs
      // the same value in the other.
      won = Won{raced->first, static_cast<ConnectionTransportKind>(raced->second), std::move(*resolved), std::nullopt};
    } else {
      lan_window = kResolveFailedScanWindow;
    }
  }

  if (!won && config) {
    std::optional<std::string> scope;
    // The scope is derived from the trimmed key, as private_cloud_scope_id does, so both give the
    // same id for a key stored with spaces.
    if (config->access_token && !unicode::trim_white_space(*config->access_token).empty())
      scope = proto::private_node_scope_id(unicode::trim_white_space(*config->access_token));
    std::optional<proto::MeshNodeSummary> cached_node;
    // A peer already in the cached list goes straight to smart connect. Otherwise a fresh list and
    // the relay room are tried at the same time, so an outdated cache costs no extra wait.
    if (auto cached = cloud::cached_private_node_peers(config->ws_url, config->access_token)) {
      std::vector<proto::MeshNodeSummary> nodes;
      for (const auto& p : *cached) nodes.push_back(cloud::private_peer_as_mesh_node(p, scope.value_or("")));
      if (const auto* n = cloud::find_private_peer(nodes, peer.code)) cached_node = *n;
    }
    if (cached_node) {
      // Borrowed by the inputs, so it has to stay in scope until the race ends.
      const proto::SelfHostedRelayNode relay = private_cloud_relay(*config);
      auto in = common.inputs(*cached_node);
      in.scope_id = scope;
      in.self_hosted_relay = &relay;
      auto racing = cloud::smart_connect_mesh_node(std::move(in));
      auto raced = co_await std::move(racing);
      if (!raced) co_return std::unexpected(std::move(raced.error()));
      won =
          Won{raced->first, static_cast<ConnectionTransportKind>(raced->second), std::move(cached_node), std::nullopt};
    } else {
      // The strand keeps the two attempts from running on different threads at once while they
      // share one task set.
      auto strand = asio::make_strand(co_await asio::this_coro::executor);
      auto racing = asio::co_spawn(strand,
                                   race_private_attempts(live_private_attempt(common, *config, peer.code, scope),
                                                         room_attempt(*state, *config, peer.code, pin.value)),
                                   asio::use_awaitable);
      auto [by_room, raced] = co_await std::move(racing);
      if (!raced) co_return std::unexpected(std::move(raced.error()));
      won = Won{std::move(*raced),
                by_room ? ConnectionTransportKind::SelfHostedRelay : ConnectionTransportKind::DirectP2p, std::nullopt,
                std::nullopt};
    }
  }

  // Reached only without a private cloud, either signed out, with the 600 ms window, or after a
  // failed directory lookup, with 500 ms.
  if (!won) {
    auto scanning = wevi_zivara::discovery::scan_lan_peers(lan_window.count(), env.lan_port, env.lan);
    const auto found = co_await std::move(scanning);
    const DiscoveredPeer* match = nullptr;
    for (const DiscoveredPeer& p : found)
      if ((!peer.code.empty() && proto::derive_peer_code(p.beacon.host_id) == peer.code) ||
          p.beacon.host_id == peer.typed) {
        match = &p;
        break;
      }
    if (!match)
      co_return std::unexpected(
          std::string(account.signed_in() ? peer_code_text::kNotFound : peer_code_text::kSignInOrLan));
    const std::string addr = beacon_session_address(*match);
    // Only a host whose key a bookmark pins gets the account's credentials.
    HelloCredentials credentials;
    if (account.signed_in() && bookmark_key_of(*state, match->beacon.host_id))
      credentials = hello_credentials(*state, false);
    auto request = make_connect_request(*state, addr, pin.value, std::move(credentials));
    // The beacon's host id goes along as the expectation, because the address alone does not say
    // which host will answer.
    auto connecting = connect_expecting(*state, std::move(request), false, {match->beacon.host_id, std::nullopt});
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    won = Won{std::move(*connected), ConnectionTransportKind::DirectP2p, std::nullopt, addr};
  }

  // From here the client has no guard and is not registered yet, so each refusal below must
  // disconnect it before returning.
  ClientPtr client = std::move(won->client);
  if (client->identity.host_id == state->device_id) {
    client->disconnect();
    co_return std::unexpected(std::string(kSelfConnectionRefused));
  }
  if (auto same = check_bookmarked_key(*state, *client); !same) {
    client->disconnect();
    co_return std::unexpected(std::move(same.error()));
  }
  ConnectedHostView view = connected_host_view(
      *client, room_address_shown(*client, config ? config->access_token : std::nullopt), client->is_connected());
  // Overrides whatever kind the view was built with by the one the winning path recorded.
  view.transport_kind = won->kind;
  // The code is passed as absent, not as empty text, for input such as "--".
  std::optional<std::string> code;
  if (!peer.code.empty()) code = peer.code;
  adopt_connected_client(*state, client, std::move(won->addr), std::move(won->node), std::move(code), pin.value);
  co_return view;
}

}  // namespace wevi_zivara_app_lib::commands
