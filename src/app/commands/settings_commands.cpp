#include "app/commands/settings_commands.hpp"

#include <algorithm>

#include "app/mcp/http_endpoint.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

std::uint64_t bounded(std::optional<std::uint64_t> given, std::uint64_t fallback, std::uint64_t most) {
  return std::clamp<std::uint64_t>(given.value_or(fallback), 1, most);
}

}  // namespace

std::size_t mcp_audit_limit(std::optional<std::uint64_t> limit) { return bounded(limit, 50, 200); }

std::size_t security_audit_limit(std::optional<std::uint64_t> limit) { return bounded(limit, 80, 300); }

std::uint32_t diagnostic_log_lines(std::optional<std::uint64_t> max_lines) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(max_lines.value_or(250), UINT32_MAX));
}

void set_mcp_gateway_switch(const ZivaraAppState& state, bool enabled) {
  mcp::mcp_gateway_enabled().exchange(enabled);
  mcp::mcp_gateway_policy_loaded().exchange(true);
  (void)wevi_zivara::vault::persist_mcp_gateway_enabled(state.data_dir, enabled);
}

std::optional<wevi_proto::url::ZivaraAppLaunchUri> take_pending_launch_uri(ZivaraAppState& state) {
  auto taken = state.pending_launch.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
  return taken ? std::move(*taken) : std::nullopt;
}

std::vector<wevi_proto::TrustedControllerEntry> list_trusted_controllers(ZivaraAppState& state) {
  return state.agent_host->list_trusted_controllers();
}

std::vector<wevi_proto::TrustedControllerEntry> revoke_trusted_controller(ZivaraAppState& state,
                                                                          std::string_view id_or_pubkey) {
  (void)state.agent_host->revoke_trusted_controller(id_or_pubkey);
  return list_trusted_controllers(state);
}

}  // namespace wevi_zivara_app_lib::commands
