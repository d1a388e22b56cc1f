#pragma once
// The known-device rows agents see, one JSON object per device, shared by the
// command line's host and the graphical application's: a connected session, a saved
// bookmark, and an element of the cached mesh directory ("mesh_peers_cache.json").

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zivara/client/client.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

nlohmann::json connected_session_row(const wevi_zivara::client::WrpZivaraClient& c);
nlohmann::json bookmark_row(const wevi_zivara::vault::SavedHostBookmark& b);
// None when the element names no host by a string "device_id" (else "host_id").
std::optional<nlohmann::json> mesh_cache_row(const nlohmann::json& element);
// The cache file's rows without this device's own id; none for a missing or unreadable
// file, one larger than 8 MiB or one that holds no array.
std::vector<nlohmann::json> read_mesh_cache_rows(const std::filesystem::path& path, const std::string& own_id);

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
