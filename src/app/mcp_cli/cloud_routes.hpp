#pragma once
// What both MCP hosts (the command line's and the graphical application's) do with the
// cloud: the cached mesh directory "mesh_peers_cache.json" (read to at most 8 MiB,
// written pretty through the vault's atomic 0600 write), its refresh from the cloud's
// mesh listing (3 s) and the standby private cloud's peers (2 s), one refresh at a time
// per host, and the routes of a connect that go through them: a mesh node by smart
// connect, and a room of the private cloud's relay by nine digits.
//
// No access token, relay key or PIN ever appears in a returned error text: route
// failures are scrubbed and name their route and host id in their details.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/self_hosted_relay.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/mcp_core/errors.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

using wevi_proto::cloud::MeshNodeSummary;
using wevi_proto::cloud::SelfHostedRelayNode;
using wevi_zivara::cloud::StandbySelfHostedConfig;

inline constexpr std::string_view kMeshPeersCacheFileName = "mesh_peers_cache.json";
inline constexpr std::size_t kMeshCacheReadLimit = std::size_t{8} << 20;
inline constexpr std::chrono::seconds kMeshCacheFreshFor{30};
inline constexpr std::chrono::seconds kCloudListingLimit{3};
inline constexpr std::chrono::seconds kStandbyListingLimit{2};

// ---- the cache file

// The whole file when it is at most 8 MiB; none when it is missing, unreadable or larger.
std::optional<std::string> read_mesh_cache_text(const std::filesystem::path& path);
// Whether the file was written at most 30 s ago (30 s exactly still counts); a time in
// the future, a missing file or an unreadable time: not fresh.
bool mesh_cache_is_fresh(const std::filesystem::path& path,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The nodes pretty-printed (two blanks) through the atomic 0600 write; errors ignored.
void write_mesh_cache(const std::filesystem::path& path, const std::vector<MeshNodeSummary>& nodes);
// The file read as mesh node records; empty for a missing, oversized or unreadable file.
std::vector<MeshNodeSummary> read_mesh_cache_nodes(const std::filesystem::path& path);

// ---- the refresh

// Where a refresh may list devices: the cloud when both its base and token are present,
// the standby private cloud when configured.
struct MeshSources {
  std::optional<std::string> cloud_url;
  std::optional<std::string> access_token;
  std::optional<StandbySelfHostedConfig> standby;
};

// The cloud's listing (3 s), then the private cloud's peers (2 s), merged in that order
// without `own_id` and without a second record of one device id; a non-empty result
// replaces the cache file. Failures and time-outs add nothing. Why the cloud's listing
// failed ("the cloud did not answer within 3 s" for the time-out), none when it answered
// or was not asked; the private cloud's failures are not reported.
asio::awaitable<std::optional<std::string>> refresh_mesh_cache(std::filesystem::path cache, std::string own_id,
                                                               MeshSources sources);

// One run at a time: a caller that finds a run in progress waits for it instead of
// starting its own; when the running caller is abandoned (cancelled), the waiting ones
// start again themselves.
class SharedRun {
 public:
  explicit SharedRun(const char* name) : running_(name) {}
  asio::awaitable<void> run(asio::awaitable<void> work);

 private:
  wevi_zivara::rt::Guarded<std::optional<wevi_zivara::rt::WatchReceiver<bool>>> running_;
};

// ---- finding a host

// The ASCII digits of an id in order ("123-456 789" gives "123456789").
std::string id_digits(std::string_view id);
// The first node whose device id is one of `ids`, or, when `digits` has exactly nine
// characters, whose peer code is `digits` (both tests applied to each node in turn).
std::optional<MeshNodeSummary> match_mesh_node(const std::vector<MeshNodeSummary>& nodes,
                                               std::initializer_list<std::string_view> ids, std::string_view digits);
// The first node whose device id is one of `ids` (no peer codes).
std::optional<MeshNodeSummary> node_by_id(const std::vector<MeshNodeSummary>& nodes,
                                          std::initializer_list<std::string_view> ids);

// The relay smart connect is handed: the first saved self-hosted relay, else the standby
// private cloud as "private-cloud" / "Private Cloud", else none.
std::optional<SelfHostedRelayNode> selected_relay(const std::filesystem::path& data_dir,
                                                  const std::optional<StandbySelfHostedConfig>& standby);

// The cloud's listing with the cloud client's own limits; a success replaces the cache
// file with the whole list as returned (an empty one too). The failure's text otherwise.
asio::awaitable<std::expected<std::vector<MeshNodeSummary>, std::string>> list_cloud_nodes_into_cache(
    const wevi_zivara::cloud::CloudClient& cloud, const std::string& access_token, std::filesystem::path cache);
// The listing's failure says the cloud refused the session's token (HTTP 401): the cloud
// ended this sign-in.
bool cloud_ended_session(std::string_view listing_failure);
// What a connect says then.
inline constexpr std::string_view kCloudEndedSession =
    "the cloud ended this computer's sign-in (it refused the stored session); run 'wevi-remote login' to sign in "
    "again";
// The standby private cloud's peers; none on failure.
asio::awaitable<std::optional<std::vector<MeshNodeSummary>>> list_standby_peers(const StandbySelfHostedConfig& standby);

// ---- connecting

// What every route of one connect shares.
struct RouteContext {
  std::string host_id;  // as the agent asked, for the errors
  std::optional<std::string> pin;
  bool trust = false;  // the host is asked to trust this controller from now on
  std::string controller_id;
  std::string device_name;
  std::optional<SelfHostedRelayNode> relay;
  std::optional<std::string> attempt_id;
  // The account's lease and the data directory of the identity it names: a
  // host of the same account lets this controller in by it.
  std::optional<wevi_proto::cloud::DeviceMeshLease> account_lease;
  std::filesystem::path data_dir;
  // Every credential of this connect, cut out of error texts.
  std::vector<std::string> secrets;

  RouteContext() = default;
  RouteContext(const RouteContext&) = default;
  RouteContext& operator=(const RouteContext&) = default;
  // Wipes the PIN and the secrets.
  ~RouteContext();
  void add_secret(const std::optional<std::string>& secret) {
    if (secret && !secret->empty()) secrets.push_back(*secret);
  }
};

// Smart connect to `node` ("linux", the relay, no preferred official relay).
asio::awaitable<wevi_zivara::client::ClientResult> smart_connect_node(const RouteContext& route, MeshNodeSummary node,
                                                                      const wevi_zivara::cloud::CloudClient* cloud,
                                                                      std::optional<std::string> access_token,
                                                                      std::optional<std::string> scope);
// The standby relay's room `room` ("linux", the standby key); `with_pin`: offer the PIN.
asio::awaitable<wevi_zivara::client::ClientResult> connect_standby_room(const RouteContext& route,
                                                                        StandbySelfHostedConfig standby,
                                                                        std::string room, bool with_pin);

// A failed route as a structured error: the text with every secret of the route cut out,
// classified as the engine classifies backend texts, with details {"host_id", "route"}.
wevi_zivara::mcp_core::McpStructuredError route_failure(const RouteContext& route, std::string_view route_name,
                                                        std::string text);

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
