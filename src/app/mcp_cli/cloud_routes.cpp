/*
 * Keeps the mesh directory cache, refreshes it from the cloud and the standby private cloud, and
 * turns a found node or room into a connected client. A refresh merges both listings and replaces
 * the file only when something was listed, while SharedRun lets simultaneous callers share one
 * piece of work. A connect looks its host up by device id or nine-digit code, then hands the node
 * to smart connect or the digits to the standby relay. Both routes read a RouteContext, whose
 * secrets are cut from failure texts and wiped at its end.
 */
#include "app/mcp_cli/cloud_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <utility>

#include <asio/this_coro.hpp>

#include "proto/cloud/private_node.hpp"
#include "proto/json/record.hpp"
#include "zivara/cloud/connect/smart_connect.hpp"
#include "zivara/cloud/relay/private_node_peers.hpp"
#include "zivara/cloud/relay/redact.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/cloud/relay/self_hosted_room.hpp"
#include "zivara/net_profile/http_status.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/rt/unique_fd.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

namespace cc = wevi_zivara::cloud;
namespace cl = wevi_zivara::client;
namespace mc = wevi_zivara::mcp_core;
namespace rt = wevi_zivara::rt;

std::optional<std::string> read_mesh_cache_text(const std::filesystem::path& path) {
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // The size and type are taken from the open descriptor, so they belong to the very file that is
  // read, even if the path is replaced meanwhile.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMeshCacheReadLimit)
    return std::nullopt;
  // Read one byte past the limit, so that a file that grew since the stat is refused too.
  std::string text(kMeshCacheReadLimit + 1, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so it repeats until the end of the file or a full
  // buffer. A file of exactly 8388608 bytes leaves the one extra byte unused and is accepted;
  // filling all 8388609 means it is too large.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMeshCacheReadLimit) return std::nullopt;
  text.resize(got);
  return text;
}

bool mesh_cache_is_fresh(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto written =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The first test matters: a write time ahead of the clock gives a negative age, which would pass
  // the 30 s comparison and keep the file fresh until long after.
  return written <= now && now - written <= kMeshCacheFreshFor;
}

void write_mesh_cache(const std::filesystem::path& path, const std::vector<MeshNodeSummary>& nodes) {
  const std::string text = wevi_proto::cloud::write_mesh_nodes_pretty(nodes);
  // A cache that cannot be written costs the next listing a request, nothing more.
  (void)wevi_zivara::vault::atomic_write_bytes(path, wevi_zivara::vault::as_bytes(text));
}

std::vector<MeshNodeSummary> read_mesh_cache_nodes(const std::filesystem::path& path) {
  const auto text = read_mesh_cache_text(path);
  if (!text) return {};
  auto nodes = wevi_proto::json::read_text<std::vector<MeshNodeSummary>>(*text);
  return nodes ? std::move(*nodes) : std::vector<MeshNodeSummary>{};
}

// The cloud client and the token are held by reference, and the body starts only when awaited, so
// the caller must keep both alive until the listing has finished.
asio::awaitable<std::expected<std::vector<MeshNodeSummary>, std::string>> list_cloud_nodes_into_cache(
    const cc::CloudClient& cloud, const std::string& access_token, std::filesystem::path cache) {
  auto listing = cloud.list_nodes(access_token);
  auto nodes = co_await std::move(listing);
  if (!nodes) co_return std::unexpected(std::move(nodes.error()));
  write_mesh_cache(cache, *nodes);
  co_return std::move(*nodes);
}

// Compares the start of the text with the client's wording, so the two must change together. On a
// match the connect flow clears the stored session; a missed match would leave it in place and
// lose the advice to sign in again.
bool cloud_ended_session(std::string_view listing_failure) {
  // The cloud client's words for a listing the cloud answered with 401.
  return listing_failure.starts_with("list mesh nodes rejected (" + wevi_zivara::net_profile::describe_status(401) +
                                     ")");
}

asio::awaitable<std::optional<std::vector<MeshNodeSummary>>> list_standby_peers(
    const StandbySelfHostedConfig& standby) {
  auto listing = cc::list_private_node_peers(standby.ws_url, standby.access_token);
  auto peers = co_await std::move(listing);
  if (!peers) co_return std::nullopt;
  co_return std::move(*peers);
}

asio::awaitable<std::optional<std::string>> refresh_mesh_cache(std::filesystem::path cache, std::string own_id,
                                                               MeshSources sources) {
  // A refresh that finished while this one waited to run has just written the file.
  if (mesh_cache_is_fresh(cache)) co_return std::nullopt;
  std::optional<std::string> cloud_failure;
  std::vector<MeshNodeSummary> nodes;
  std::set<std::string, std::less<>> seen;
  // The first record of a device id wins. If the cloud lists A and B, the private cloud lists B
  // and C, and this device is A, the result is the cloud's B followed by C.
  auto merge = [&](std::vector<MeshNodeSummary>& listed) {
    for (auto& n : listed)
      if (n.device_id != own_id && seen.insert(n.device_id).second) nodes.push_back(std::move(n));
  };
  if (sources.cloud_url && sources.access_token) {
    const auto cloud = cc::CloudClient::create(*sources.cloud_url);
    auto listing = cloud.list_nodes(*sources.access_token);
    auto listed = co_await rt::with_timeout(std::move(listing), kCloudListingLimit);
    // Two layers of failure: an empty outer value is the time-out, an inner error is the cloud
    // client's own. Either way the private cloud is still asked.
    if (!listed)
      cloud_failure = "the cloud did not answer within " + std::to_string(kCloudListingLimit.count()) + " s";
    else if (!*listed)
      cloud_failure = std::move(listed->error());
    else
      merge(**listed);
  }
  if (sources.standby) {
    auto listing = list_standby_peers(*sources.standby);
    auto listed = co_await rt::with_timeout(std::move(listing), kStandbyListingLimit);
    if (listed && *listed) merge(**listed);
  }
  // An empty result leaves the old file and its write time alone, so earlier nodes stay readable
  // and the next call lists again instead of finding a fresh file.
  if (!nodes.empty()) write_mesh_cache(cache, nodes);
  co_return cloud_failure;
}

// The first caller puts a receiver into the slot and leads; later callers copy that receiver and
// wait. A waiting caller's own work stays unstarted and unmoved, so it can still run it if the
// leader ends without sending true.
asio::awaitable<void> SharedRun::run(asio::awaitable<void> work) {
  for (;;) {
    std::optional<rt::WatchSender<bool>> lead;
    std::optional<rt::WatchReceiver<bool>> follow;
    // Looking and claiming happen in one access to the slot; done in two, two callers could both
    // find it empty and both lead.
    const auto joined = running_.with([&](std::optional<rt::WatchReceiver<bool>>& slot) {
      if (slot) {
        follow.emplace(*slot);
        return;
      }
      auto [tx, rx] = rt::make_watch<bool>(false);
      slot.emplace(std::move(rx));
      lead.emplace(std::move(tx));
    });
    // When the slot could not be accessed, the work runs unshared rather than not at all.
    if (!joined) {
      co_await std::move(work);
      co_return;
    }
    if (lead) {
      // Leaves the slot also when this run is abandoned; the waiting callers then see
      // the sender gone without a result and run again themselves.
      struct Unlist {
        // Declared after the sender and so destroyed before it: by the time waiting callers see
        // the sender gone, the slot is already empty and one of them can take the lead.
        SharedRun& self;
        ~Unlist() {
          (void)self.running_.with([](std::optional<rt::WatchReceiver<bool>>& slot) { slot.reset(); });
        }
      } unlist{*this};
      co_await std::move(work);
      // Cancellation may also end the work early by failing its requests rather than
      // by dropping it: such a run listed nothing, and the waiting callers run again.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) lead->send(true);
      co_return;
    }
    // The value is looked at before waiting, since a caller may have joined after true was sent
    // but before the slot was cleared. A failed wait means the sender is gone; without true the
    // outer loop then starts over.
    while (!follow->borrow())
      if (!co_await follow->changed()) break;
    if (follow->borrow()) co_return;
  }
}

std::string id_digits(std::string_view id) {
  std::string digits;
  for (const char c : id)
    if (c >= '0' && c <= '9') digits.push_back(c);
  return digits;
}

// List order decides, not the kind of match: a node whose peer code fits is returned before a
// later node whose id fits. The code is derived only for nine digits, so an input such as
// "host-12" is compared by id alone.
std::optional<MeshNodeSummary> match_mesh_node(const std::vector<MeshNodeSummary>& nodes,
                                               std::initializer_list<std::string_view> ids, std::string_view digits) {
  const bool by_code = digits.size() == 9;
  for (const auto& n : nodes) {
    if (std::find(ids.begin(), ids.end(), std::string_view(n.device_id)) != ids.end()) return n;
    if (by_code && wevi_proto::cloud::derive_peer_code(n.device_id) == digits) return n;
  }
  return std::nullopt;
}

std::optional<MeshNodeSummary> node_by_id(const std::vector<MeshNodeSummary>& nodes,
                                          std::initializer_list<std::string_view> ids) {
  // Empty digits can never count nine characters, which switches the peer code test off.
  return match_mesh_node(nodes, ids, {});
}

std::optional<SelfHostedRelayNode> selected_relay(const std::filesystem::path& data_dir,
                                                  const std::optional<StandbySelfHostedConfig>& standby) {
  auto saved = cc::load_self_hosted_relays(data_dir);
  // Any saved relay takes precedence over the standby, whose address and token are then not used
  // here.
  if (!saved.empty()) return std::move(saved.front());
  if (!standby) return std::nullopt;
  SelfHostedRelayNode relay;
  relay.id = "private-cloud";
  relay.name = "Private Cloud";
  relay.ws_url = standby->ws_url;
  if (standby->access_token) relay.access_token = wevi_proto::cloud::SecretText(*standby->access_token);
  return relay;
}

// Each copy of a context owns its own strings and wipes them itself, so the per-route copies a
// connect makes need no extra care.
RouteContext::~RouteContext() {
  if (pin) wevi_zivara::vault::secure_zero(*pin);
  for (auto& s : secrets) wevi_zivara::vault::secure_zero(s);
}

// The relay is passed as a pointer into the route and the cloud client as the caller's pointer, so
// both must outlive the await. A null client is how the private cloud's peers are connected.
asio::awaitable<cl::ClientResult> smart_connect_node(const RouteContext& route, MeshNodeSummary node,
                                                     const cc::CloudClient* cloud,
                                                     std::optional<std::string> access_token,
                                                     std::optional<std::string> scope) {
  cc::SmartConnectInputs in;
  in.security_pin = route.pin;
  in.trust_this_device = route.trust;
  in.controller_device_id = route.controller_id;
  in.controller_device_name = route.device_name;
  in.controller_os = "linux";
  in.target = std::move(node);
  in.cloud = cloud;
  in.access_token = std::move(access_token);
  in.scope_id = std::move(scope);
  in.self_hosted_relay = route.relay ? &*route.relay : nullptr;
  in.context.attempt_id = route.attempt_id;
  cl::attach_account_lease(in.context, route.account_lease, route.data_dir);
  auto race = cc::smart_connect_mesh_node(std::move(in));
  auto won = co_await std::move(race);
  if (!won) co_return std::unexpected(std::move(won.error()));
  co_return std::move(won->first);
}

// Unlike smart connect, this attaches no account lease. Without `with_pin` the request carries no
// PIN even if the route holds one.
asio::awaitable<cl::ClientResult> connect_standby_room(const RouteContext& route, StandbySelfHostedConfig standby,
                                                       std::string room, bool with_pin) {
  cc::SelfHostedRoomRequest request;
  if (with_pin) request.security_pin = route.pin;
  request.relay_address = std::move(standby.ws_url);
  request.room_id = std::move(room);
  request.controller_device_name = route.device_name;
  request.controller_platform = "linux";
  request.access_key = std::move(standby.access_token);
  cl::ConnectContext ctx;
  ctx.attempt_id = route.attempt_id;
  auto connect = cc::connect_self_hosted_room(std::move(request), std::move(ctx));
  co_return co_await std::move(connect);
}

// The text is scrubbed before it is classified, so the structured error is built from the cleaned
// text alone. Each secret goes through both redactions, as the list does not say which are relay
// keys and which are tokens.
mc::McpStructuredError route_failure(const RouteContext& route, std::string_view route_name, std::string text) {
  for (const auto& secret : route.secrets) {
    // A key is cut out as typed and percent-encoded (as room URLs carry it).
    text = cc::redact_relay_key(std::move(text), secret);
    text = cc::redact_relay_token(std::move(text), secret);
  }
  if (route.pin && route.pin->size() >= 4) text = cc::redact_relay_token(std::move(text), *route.pin);
  return mc::McpStructuredError::from_backend_err(text, false)
      .with_details(nlohmann::json{{"host_id", route.host_id}, {"route", route_name}});
}

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
