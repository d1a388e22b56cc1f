// The bytes as the cloud's 200 reply to the mesh node listing, read as the
// listing reads it and answered as `list_cloud_mesh_nodes` answers it, with
// "mesh_peers_cache.json" written in a directory of the target's own. A reply
// that is refused gives the listing's error and leaves the file as it was; a
// reply that is taken is answered with exactly the file's content, which
// reads back to the same records, and the command line's cache reader gives
// one row per record (this device's own id left out) made from that record.
// The same bytes as the cache file itself go through the device-list merge of
// both MCP hosts (the command line's and the graphical application's): only
// well-formed cloud rows come out, one per host id, never this device's own.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands/cloud/mesh_listing.hpp"
#include "app/mcp_cli/device_rows.hpp"
#include "app/mcp_cli/headless_host.hpp"
#include "app/mcp_gui/gui_host.hpp"
#include "proto/json/record.hpp"
#include "support/fuzz_target.hpp"
#include "support/run_folder.hpp"
#include "zivara/cloud/client/reply.hpp"

namespace fuzz_mesh_peers_cache {

namespace {

using wevi_proto::cloud::MeshNodeSummary;
namespace cli = wevi_zivara_app_lib::mcp::embedded_cli::backend;

constexpr std::string_view kOwnId = "node-own";

void check(bool ok) {
  if (!ok) std::abort();
}

std::string read_all(const std::filesystem::path& p) {
  std::string out;
  if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) out.append(chunk, n);
    std::fclose(f);
  }
  return out;
}

const std::filesystem::path& data_dir() {
  static const wevi_fuzz::RunFolder dir("wevi-fuzz-mesh");
  return dir.path();
}

// A row of the cache as both hosts list it: the cloud row's keys and types.
bool well_formed_cache_row(const nlohmann::json& row) {
  static const std::vector<std::string> keys = {"connected", "host_id",      "host_name", "lan_addrs", "online",
                                                "platform",  "requires_pin", "source",    "targets"};
  if (!row.is_object() || row.size() != keys.size()) return false;
  for (const auto& k : keys)
    if (!row.contains(k)) return false;
  return row["host_id"].is_string() && row["host_name"].is_string() && row["platform"].is_string() &&
         row["online"].is_boolean() && row["requires_pin"].is_boolean() && row["connected"] == false &&
         row["source"] == "cloud_mesh_cache";
}

// Both hosts over data directories of their own, with "node-own" as this device's id.
struct Hosts {
  std::shared_ptr<cli::HeadlessCliMcpHost> cli;
  std::shared_ptr<wevi_zivara_app_lib::mcp::GuiMcpBackendHost> gui;
};
Hosts& hosts() {
  static Hosts h = [] {
    Hosts made;
    for (const char* sub : {"cli", "gui"}) {
      std::filesystem::create_directories(data_dir() / sub);
      std::FILE* f = std::fopen((data_dir() / sub / "device-id.txt").c_str(), "wb");
      if (!f) std::abort();
      std::fputs(kOwnId.data(), f);
      std::fclose(f);
    }
    made.cli = cli::HeadlessCliMcpHost::create(data_dir() / "cli");
    wevi_zivara_app_lib::AppStateOptions o;
    o.host_options.lan_discovery = false;
    o.host_options.port_mapper = [](std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>) {};
    made.gui = wevi_zivara_app_lib::mcp::GuiMcpBackendHost::state_only(
        wevi_zivara_app_lib::ZivaraAppState::with_data_dir_opts(data_dir() / "gui", false, o));
    check(made.cli->device_id() == kOwnId && made.gui->state().device_id == kOwnId);
    return made;
  }();
  return h;
}

void write_all(const std::filesystem::path& p, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::abort();
  if (size) check(std::fwrite(data, 1, size, f) == size);
  std::fclose(f);
}

// The bytes as each host's cache file: the rows the cache reader gives, first per host
// id, each well formed, this device's own id never among them.
void merge_into_both_hosts(const std::uint8_t* data, std::size_t size) {
  Hosts& both = hosts();
  for (const char* sub : {"cli", "gui"}) {
    const auto file = data_dir() / sub / "mesh_peers_cache.json";
    write_all(file, data, size);
    std::vector<nlohmann::json> expected;
    std::set<std::string> ids;
    for (auto& row : cli::read_mesh_cache_rows(file, std::string(kOwnId)))
      if (ids.insert(row["host_id"].get<std::string>()).second) expected.push_back(std::move(row));
    const auto rows = std::string_view(sub) == "cli" ? both.cli->list_known_devices() : both.gui->list_known_devices();
    check(rows == expected);
    for (const auto& row : rows) check(well_formed_cache_row(row) && row["host_id"] != kOwnId);
  }
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_mesh_peers_cache)(const std::uint8_t* data, std::size_t size) {
  wevi_zivara::cloud::HttpResponse reply;
  reply.status = 200;
  reply.body.assign(reinterpret_cast<const char*>(data), size);
  const auto cache = data_dir() / wevi_zivara_app_lib::commands::kMeshPeersCacheFile;
  const std::string before = read_all(cache);

  merge_into_both_hosts(data, size);

  const auto listing = wevi_zivara::cloud::decode_body<std::vector<MeshNodeSummary>>(reply, "invalid mesh node list: ");
  const auto answer = wevi_zivara_app_lib::commands::answer_mesh_listing(data_dir(), listing);
  using Kind = wevi_zivara_app_lib::ipc::Answer::Kind;
  if (!listing) {
    check(answer.kind == Kind::Error && answer.text.starts_with("invalid mesh node list: "));
    check(read_all(cache) == before);
    return 0;
  }
  const std::string written = read_all(cache);
  check(answer.kind == Kind::Json && answer.text == written);
  const auto back = wevi_proto::json::read_text<std::vector<MeshNodeSummary>>(written);
  check(back && *back == *listing);

  std::vector<nlohmann::json> rows;
  for (const MeshNodeSummary& node : *listing) {
    if (node.device_id == kOwnId) continue;
    auto row = cli::mesh_cache_row(nlohmann::json::parse(wevi_proto::json::write_text(node), nullptr, false));
    check(row.has_value());
    rows.push_back(std::move(*row));
  }
  check(cli::read_mesh_cache_rows(cache, std::string(kOwnId)) == rows);
  return 0;
}

}  // namespace fuzz_mesh_peers_cache
