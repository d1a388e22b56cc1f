#pragma once
// `CloudMeshHandle`: what the application keeps of the running mesh agent.
// Eight shared cells, each reference-counted and shared with the agent,
// which writes them; the application reads them and sends on the two
// signals. Locks are held only for a copy or a replacement.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "proto/cloud/mesh_node.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara::cloud {

struct AccountProfile {
  std::string display_name;
  std::string avatar;
  friend bool operator==(const AccountProfile&, const AccountProfile&) = default;
};
using NodesCell = rt::SharedGuarded<std::vector<wevi_proto::cloud::MeshNodeSummary>>;
using ProfileCell = rt::SharedGuarded<std::optional<AccountProfile>>;
using LastErrorCell = rt::SharedGuarded<std::optional<std::string>>;

// The cells as the agent holds them.
struct MeshCells {
  std::shared_ptr<NodesCell> nodes = std::make_shared<NodesCell>("mesh nodes lock");
  std::shared_ptr<ProfileCell> profile = std::make_shared<ProfileCell>("mesh profile lock");
  std::shared_ptr<std::atomic<std::uint64_t>> profile_revision = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LastErrorCell> last_error = std::make_shared<LastErrorCell>("mesh last error lock");
  std::shared_ptr<std::atomic<bool>> account_revoked = std::make_shared<std::atomic<bool>>(false);

  // Stores that meet a poisoned lock are skipped.
  void set_last_error(std::optional<std::string> text) const;
  void set_nodes(std::vector<wevi_proto::cloud::MeshNodeSummary> list) const;
  // Stores the pair and always counts a new revision.
  void store_profile(AccountProfile p) const;
};

class CloudMeshHandle {
 public:
  CloudMeshHandle(MeshCells cells, rt::WatchSender<bool> stop, rt::WatchSender<std::uint64_t> reconnect);

  std::shared_ptr<NodesCell> nodes;
  std::shared_ptr<ProfileCell> profile;
  std::shared_ptr<std::atomic<std::uint64_t>> profile_revision;
  std::shared_ptr<std::atomic<bool>> online;
  std::shared_ptr<LastErrorCell> last_error_cell;
  std::shared_ptr<std::atomic<bool>> account_revoked;
  // Sending true ends the agent; so does dropping the last handle.
  std::shared_ptr<rt::WatchSender<bool>> stop_signal;
  // Any new value makes the agent reconnect at once.
  std::shared_ptr<rt::WatchSender<std::uint64_t>> reconnect_signal;

  // None when there is none or its lock is poisoned.
  std::optional<std::string> last_error() const;
  // (display name, avatar, revision); none while nothing was stored. The
  // revision is read before the pair.
  std::optional<std::tuple<std::string, std::string, std::uint64_t>> latest_profile() const;
  // A copy of the node list (empty when its lock is poisoned).
  std::vector<wevi_proto::cloud::MeshNodeSummary> nodes_snapshot() const;
};

}  // namespace wevi_zivara::cloud
