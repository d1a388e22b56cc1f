#include "app/mcp_cli/device_rows.hpp"

#include "app/mcp_cli/cloud_routes.hpp"

#include "proto/target/summary.hpp"
#include "zivara/mcp_core/backend_host.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

namespace mc = wevi_zivara::mcp_core;
namespace vault = wevi_zivara::vault;
using nlohmann::json;

namespace {

// The first of two keys that the element has.
const json* first_present(const json& element, const char* a, const char* b) {
  if (const auto it = element.find(a); it != element.end()) return &*it;
  if (const auto it = element.find(b); it != element.end()) return &*it;
  return nullptr;
}

}  // namespace

json connected_session_row(const wevi_zivara::client::WrpZivaraClient& c) {
  json targets = json::array();
  for (const auto& t : c.cached_targets()) {
    json value;
    wevi_proto::json_value(value, t);
    targets.push_back(std::move(value));
  }
  return json{{"connected", true},
              {"host_id", c.identity.host_id},
              {"host_name", c.identity.host_name},
              {"online", true},
              {"platform", c.identity.host_platform},
              {"rtt_ms", c.rtt_ms.load()},
              {"targets", std::move(targets)},
              {"transport_kind", mc::transport_kind(c.identity)}};
}

json bookmark_row(const vault::SavedHostBookmark& b) {
  return json{{"addr", b.addr},
              {"connected", false},
              {"has_pinned_host_key", b.host_identity_pubkey_hex.has_value()},
              {"has_saved_credential", b.security_pin.has_value()},
              {"host_id", b.host_id},
              {"host_name", b.host_name},
              {"source", "saved_bookmark"}};
}

// One element of the cached mesh directory as a device row; none when it names no host
// by a string id.
std::optional<json> mesh_cache_row(const json& element) {
  if (!element.is_object()) return std::nullopt;
  const json* id = first_present(element, "device_id", "host_id");
  if (!id || !id->is_string()) return std::nullopt;
  const json* name = first_present(element, "display_name", "host_name");
  const json* platform = first_present(element, "os_platform", "platform");
  auto copied = [&](const char* key) {
    const auto it = element.find(key);
    return it != element.end() ? *it : json::array();
  };
  auto flag = [&](const char* key) {
    const auto it = element.find(key);
    return it != element.end() && it->is_boolean() && it->get<bool>();
  };
  return json{{"connected", false},
              {"host_id", *id},
              {"host_name", name && name->is_string() ? *name : *id},
              {"lan_addrs", copied("lan_addrs")},
              {"online", flag("online")},
              {"platform", platform && platform->is_string() ? *platform : json("unknown")},
              {"requires_pin", flag("requires_pin")},
              {"source", "cloud_mesh_cache"},
              {"targets", copied("targets")}};
}

// The cache file's rows without this device's own id.
std::vector<json> read_mesh_cache_rows(const std::filesystem::path& path, const std::string& own_id) {
  std::vector<json> rows;
  const auto text = read_mesh_cache_text(path);
  const json cache = text ? json::parse(*text, nullptr, false) : json();
  if (!cache.is_array()) return rows;
  for (const auto& element : cache)
    if (auto row = mesh_cache_row(element); row && row->at("host_id").get_ref<const std::string&>() != own_id)
      rows.push_back(std::move(*row));
  return rows;
}

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
