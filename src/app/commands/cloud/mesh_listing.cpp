#include "app/commands/cloud/mesh_listing.hpp"

#include "app/commands/cloud/cloud_account.hpp"
#include "proto/json/record.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/vault/atomic_file.hpp"

namespace wevi_zivara_app_lib::commands {

ipc::Answer answer_mesh_listing(const std::filesystem::path& data_dir, const MeshListing& listing) {
  if (!listing) return ipc::Answer::error(listing.error());
  std::string text = wevi_proto::json::write_text(*listing);
  // A cache that cannot be written costs the MCP hosts a fresh listing, not this answer.
  (void)wevi_zivara::vault::atomic_write_bytes(data_dir / kMeshPeersCacheFile, wevi_zivara::vault::as_bytes(text));
  return ipc::Answer::json(std::move(text));
}

asio::awaitable<ipc::Answer> list_cloud_mesh_nodes(ZivaraAppState& state) {
  const auto session = copy_account_cloud_session(state);
  if (!session || !session->complete()) co_return ipc::Answer::json("[]");
  const auto client = wevi_zivara::cloud::CloudClient::create(*session->cloud_url);
  auto listing = client.list_nodes(*session->access_token);
  const MeshListing nodes = co_await std::move(listing);
  co_return answer_mesh_listing(state.data_dir, nodes);
}

}  // namespace wevi_zivara_app_lib::commands
