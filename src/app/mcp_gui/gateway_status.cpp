#include "app/mcp_gui/gateway_status.hpp"

#include <filesystem>

#include "app/mcp/gateway_files.hpp"
#include "app/mcp/http_endpoint.hpp"
#include "proto/json/writer.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/mcp_core/catalogue.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace wevi_zivara_app_lib::mcp {

namespace mc = wevi_zivara::mcp_core;
namespace vault = wevi_zivara::vault;
using nlohmann::json;

namespace {

std::shared_ptr<mc::McpAdapterEngine> engine_of(ZivaraAppState& state) {
  return state.mcp_engine.with([](auto& e) { return e; }).value_or(nullptr);
}

bool is_global_marker(std::string_view host_id) { return host_id.empty() || host_id == "__global__" || host_id == "*"; }

std::string executable_command() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("wevi-remote") : wevi_proto::unicode::from_utf8_lossy(exe.string());
}

}  // namespace

std::string gateway_status_json_text(const ZivaraMcpGatewayStatus& s) {
  std::string out;
  wevi_proto::json::Writer w(out);
  w.begin_object();
  w.key("running");
  w.boolean(s.running);
  w.key("port");
  w.unsigned_integer(s.port);
  w.key("http_url");
  w.string(s.http_url);
  w.key("protocol_version");
  w.string(s.protocol_version);
  w.key("tool_count");
  w.unsigned_integer(s.tool_count);
  w.key("allow_agent_operate");
  w.boolean(s.allow_agent_operate);
  w.key("stdio_config_json");
  w.string(s.stdio_config_json);
  w.key("http_config_json");
  w.string(s.http_config_json);
  w.end_object();
  return out;
}

ZivaraMcpGatewayStatus get_mcp_gateway_status(ZivaraAppState& state) {
  ZivaraMcpGatewayStatus s;
  const std::string token = embedded_cli::backend::read_or_create_mcp_token(state.data_dir);
  s.port = state.mcp_http_port;
  s.http_url =
      "http://127.0.0.1:" + std::to_string(s.port != 0 ? s.port : embedded_cli::backend::kDefaultMcpPort) + "/mcp";
  const json stdio{
      {"mcpServers", {{"wevi-remote", {{"args", json::array({"--mcp"})}, {"command", executable_command()}}}}}};
  const json http{
      {"mcpServers", {{"wevi-remote", {{"headers", {{"Authorization", "Bearer " + token}}}, {"url", s.http_url}}}}}};
  s.stdio_config_json = stdio.dump(2);
  s.http_config_json = http.dump(2);
  const auto engine = engine_of(state);
  s.allow_agent_operate =
      engine ? engine->allow_agent_operate() : vault::load_mcp_local_policy(state.data_dir).allow_agent_operate;
  if (!mcp_gateway_policy_loaded()) {
    mcp_gateway_enabled() = vault::load_mcp_local_policy(state.data_dir).gateway_enabled;
    mcp_gateway_policy_loaded() = true;
  }
  s.running = s.port != 0 && mcp_gateway_enabled();
  s.tool_count = mc::build_mcp_tool_definitions().size();
  return s;
}

ZivaraMcpGatewayStatus set_mcp_allow_operate(bool allow, ZivaraAppState& state) {
  if (const auto engine = engine_of(state))
    engine->ui_set_allow_agent_operate(allow);
  else
    (void)vault::update_mcp_local_policy(state.data_dir, [&](auto& p) { p.allow_agent_operate = allow; });
  return get_mcp_gateway_status(state);
}

mc::McpSessionTriad set_mcp_human_pause(std::string_view host_id, bool paused, ZivaraAppState& state) {
  const std::string id(wevi_proto::unicode::trim_white_space(host_id));
  if (const auto engine = engine_of(state)) return engine->ui_set_human_pause(id, paused);
  mc::McpSessionTriad placeholder;
  if (is_global_marker(id)) {
    (void)vault::update_mcp_local_policy(state.data_dir, [&](auto& p) { p.global_paused = paused; });
    placeholder.paused = paused;
  }
  return placeholder;
}

std::vector<json> get_mcp_control_states(ZivaraAppState& state) {
  const auto engine = engine_of(state);
  return engine ? engine->ui_list_control_states() : std::vector<json>{};
}

ipc::Answer gateway_status_answer(ZivaraAppState& state) {
  return ipc::Answer::json(gateway_status_json_text(get_mcp_gateway_status(state)));
}

bool install_gateway_adapters(ipc::Dispatcher& dispatcher) {
  using ipc::Answer;
  using ipc::Call;
  auto state_of = [](const Call& c) -> ZivaraAppState& { return *static_cast<ZivaraAppState*>(c.state.get()); };
  bool all = dispatcher.set_body("get_mcp_gateway_status",
                                 ipc::SyncBody([state_of](Call& c) { return gateway_status_answer(state_of(c)); }));
  all = dispatcher.set_body(
            "set_mcp_allow_operate", ipc::SyncBody([state_of](Call& c) {
              return Answer::json(gateway_status_json_text(set_mcp_allow_operate(*c.args.get<bool>(0), state_of(c))));
            })) &&
        all;
  all = dispatcher.set_body("set_mcp_human_pause", ipc::SyncBody([state_of](Call& c) {
                              const auto triad =
                                  set_mcp_human_pause(*c.args.get<std::string>(0), *c.args.get<bool>(1), state_of(c));
                              return Answer::json(triad.to_json().dump());
                            })) &&
        all;
  return all;
}

}  // namespace wevi_zivara_app_lib::mcp
