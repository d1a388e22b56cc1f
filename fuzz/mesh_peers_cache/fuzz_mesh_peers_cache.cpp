// The bytes as the cloud's 200 reply to the mesh node listing, read as the
// listing reads it and answered as `list_cloud_mesh_nodes` answers it, with
// "mesh_peers_cache.json" written in a directory of the target's own. A reply
// that is refused gives the listing's error and leaves the file as it was; a
// reply that is taken is answered with exactly the file's content, which
// reads back to the same records, and the command line's cache reader gives
// one row per record (this device's own id left out) made from that record.
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands/cloud/mesh_listing.hpp"
#include "app/mcp_cli/device_rows.hpp"
#include "proto/json/record.hpp"
#include "support/fuzz_target.hpp"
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

// "wevi-fuzz-mesh-<pid>" in the temporary folder. libFuzzer ends without
// running exit handlers, so each run first removes the folders of runs whose
// process is gone.
const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    const auto tmp = std::filesystem::temp_directory_path();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("wevi-fuzz-mesh-")) continue;
      if (!std::filesystem::exists("/proc/" + name.substr(15), ec)) std::filesystem::remove_all(entry.path(), ec);
    }
    auto made = tmp / ("wevi-fuzz-mesh-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made, ec);
    if (ec) std::abort();
    return made;
  }();
  return dir;
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_mesh_peers_cache)(const std::uint8_t* data, std::size_t size) {
  wevi_zivara::cloud::HttpResponse reply;
  reply.status = 200;
  reply.body.assign(reinterpret_cast<const char*>(data), size);
  const auto cache = data_dir() / wevi_zivara_app_lib::commands::kMeshPeersCacheFile;
  const std::string before = read_all(cache);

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
