#include "zivara/cloud/agent/mesh_handle.hpp"

namespace wevi_zivara::cloud {

void MeshCells::set_last_error(std::optional<std::string> text) const {
  (void)last_error->with([&](std::optional<std::string>& e) { e = std::move(text); });
}

void MeshCells::set_nodes(std::vector<wevi_proto::cloud::MeshNodeSummary> list) const {
  (void)nodes->with([&](std::vector<wevi_proto::cloud::MeshNodeSummary>& n) { n = std::move(list); });
}

void MeshCells::store_profile(AccountProfile p) const {
  (void)profile->with([&](std::optional<AccountProfile>& slot) { slot = std::move(p); });
  profile_revision->fetch_add(1);
}

CloudMeshHandle::CloudMeshHandle(MeshCells cells, rt::WatchSender<bool> stop, rt::WatchSender<std::uint64_t> reconnect)
    : nodes(std::move(cells.nodes)),
      profile(std::move(cells.profile)),
      profile_revision(std::move(cells.profile_revision)),
      online(std::move(cells.online)),
      last_error_cell(std::move(cells.last_error)),
      account_revoked(std::move(cells.account_revoked)),
      stop_signal(std::make_shared<rt::WatchSender<bool>>(std::move(stop))),
      reconnect_signal(std::make_shared<rt::WatchSender<std::uint64_t>>(std::move(reconnect))) {}

std::optional<std::string> CloudMeshHandle::last_error() const {
  auto r = last_error_cell->read([](const std::optional<std::string>& e) { return e; });
  return r ? *r : std::nullopt;
}

std::optional<std::tuple<std::string, std::string, std::uint64_t>> CloudMeshHandle::latest_profile() const {
  const std::uint64_t revision = profile_revision->load();
  if (revision == 0) return std::nullopt;
  auto pair = profile->read([](const std::optional<AccountProfile>& p) { return p; });
  if (!pair || !*pair) return std::nullopt;
  return std::tuple{(*pair)->display_name, (*pair)->avatar, revision};
}

std::vector<wevi_proto::cloud::MeshNodeSummary> CloudMeshHandle::nodes_snapshot() const {
  auto r = nodes->read([](const std::vector<wevi_proto::cloud::MeshNodeSummary>& n) { return n; });
  return r ? *r : std::vector<wevi_proto::cloud::MeshNodeSummary>{};
}

}  // namespace wevi_zivara::cloud
