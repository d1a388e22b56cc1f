#include "app/mcp/cli_commands.hpp"

#include <cstdio>

#include "app/mcp/block_on.hpp"
#include "app/mcp/gateway_files.hpp"
#include "app/mcp/loopback_http.hpp"
#include "proto/policy/runtime_version.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/mcp_core/catalogue.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/vault/data_dir.hpp"

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

namespace {

using nlohmann::json;
namespace uni = wevi_proto::unicode;

std::string display_path(const std::filesystem::path& p) { return uni::from_utf8_lossy(p.native()); }

void print_pretty(const json& value) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const json::exception&) {
    text.clear();
  }
  std::printf("%s\n", text.c_str());
}

}  // namespace

json mcp_status_object(const std::filesystem::path& data_dir, bool gui_running, std::uint16_t port) {
  return json{{"backend_mode", gui_running ? "gui_http_proxy" : "headless_in_process"},
              {"data_dir", display_path(data_dir)},
              {"gui_mcp_running", gui_running},
              {"http_url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
              {"ok", true},
              {"port", port},
              {"protocol_version", wevi_zivara::mcp_core::kMcpProtocolVersion},
              {"tool_count", wevi_zivara::mcp_core::build_mcp_tool_definitions().size()}};
}

int run_mcp_status_command(const std::filesystem::path& data_dir, bool as_json, const asio::any_io_executor& ex) {
  const auto probe = block_on(ex, probe_data_dir_gateway(data_dir));
  const json status = mcp_status_object(data_dir, probe.has_value(), probe ? probe->first : read_mcp_port(data_dir));
  if (as_json) {
    print_pretty(status);
    return 0;
  }
  std::printf("Wevi Zivara MCP Gateway (%s)\n", wevi_proto::policy::app_display_version().c_str());
  std::printf("  Mode:       %s\n", probe ? "Live GUI HTTP Proxy (shared P2P sessions & 24h leases)"
                                          : "Headless In-Process Fallback (GUI not running)");
  // Without this directory's gateway the port may be another installation's.
  if (!probe)
    std::printf("  Gateway:    none for this data directory: %s\n", probe.error().c_str());
  else
    std::printf("  Endpoint:   %s\n", status.at("http_url").get_ref<const std::string&>().c_str());
  std::printf("  Protocol:   %s\n", status.at("protocol_version").get_ref<const std::string&>().c_str());
  std::printf("  Tools:      %zu\n", status.at("tool_count").get<std::size_t>());
  std::printf("  Data Dir:   %s\n", status.at("data_dir").get_ref<const std::string&>().c_str());
  return 0;
}

json mcp_config_document(const std::filesystem::path& data_dir, bool http) {
  json entry;
  if (http) {
    entry = {{"headers", {{"Authorization", "Bearer " + read_or_create_mcp_token(data_dir)}}},
             {"url", "http://127.0.0.1:" + std::to_string(read_mcp_port(data_dir)) + "/mcp"}};
  } else {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    entry = {{"args", json::array({"mcp", "stdio"})}, {"command", ec ? std::string("wevi") : display_path(exe)}};
    // An agent started from the entry uses this installation, not the default one.
    if (data_dir.lexically_normal() != wevi_zivara::vault::default_zivara_data_dir().lexically_normal())
      entry["env"] = {{"WEVI_ZIVARA_DATA_DIR", display_path(data_dir)}};
  }
  return json{{"mcpServers", {{"wevi-remote", entry}}}};
}

int run_mcp_config_command(const std::filesystem::path& data_dir, bool http) {
  print_pretty(mcp_config_document(data_dir, http));
  return 0;
}

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
