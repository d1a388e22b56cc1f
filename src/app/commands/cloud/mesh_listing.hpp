// `list_cloud_mesh_nodes`: the devices of the signed-in account's mesh, as
// the cloud lists them, and "mesh_peers_cache.json", the last successful
// listing kept in the data directory for the MCP hosts that read it back.
//
// The cache holds the listing exactly as answered: one compact JSON array of
// the records in the cloud's order ("[]" when empty), replaced whole through
// a private temporary file and a rename, so that a reader sees the old or the
// new array and never part of one. A failed listing leaves the file alone; a
// failed write is ignored (the listing is still answered). The command never
// reads the file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/ipc/invoke.hpp"
#include "app/state/app_state.hpp"
#include "proto/cloud/mesh_node.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kMeshPeersCacheFile = "mesh_peers_cache.json";

using MeshListing = std::expected<std::vector<wevi_proto::cloud::MeshNodeSummary>, std::string>;

// The answer to a listing: its error text unchanged, or the records as one
// compact array, which the cache file then holds too.
ipc::Answer answer_mesh_listing(const std::filesystem::path& data_dir, const MeshListing& listing);

// Signed out (no `cloud_url` or no access token) or a poisoned account lock:
// "[]" at once, no request, the cache untouched. Otherwise one listing of
// the account's cloud with its token (the cloud client's limits: 8 s per
// attempt, one retry on the other client after a connect failure or a
// time-out), answered as above.
asio::awaitable<ipc::Answer> list_cloud_mesh_nodes(ZivaraAppState& state);

}  // namespace wevi_zivara_app_lib::commands
