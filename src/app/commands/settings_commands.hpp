// The settings, diagnostics and hosting command bodies that live with their
// synchronous adapters: the MCP gateway switch, the bounds of the audit and
// log views, the trusted controllers, the pending launch link and the fixed
// answers of the commands only mobile builds implement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "proto/target/trust_records.hpp"
#include "proto/url/launch_uri.hpp"

namespace wevi_zivara_app_lib::commands {

// MCP audit lines asked for: 50 by default, 0 counts as 1, at most 200.
std::size_t mcp_audit_limit(std::optional<std::uint64_t> limit);
// Security audit records: 80 by default, 0 counts as 1, at most 300.
std::size_t security_audit_limit(std::optional<std::uint64_t> limit);
// Diagnostic log lines: 250 by default (the log bounds it further).
std::uint32_t diagnostic_log_lines(std::optional<std::uint64_t> max_lines);

// MCP_GATEWAY_ENABLED for this run at once (the endpoint refuses while it is
// off), then the stored local policy's gateway switch under the migration
// lock, its other two switches kept; a failed save leaves this run's switch.
void set_mcp_gateway_switch(const ZivaraAppState& state, bool enabled);

// The waiting launch link, taken; none when there is none or the lock is poisoned.
std::optional<wevi_proto::url::ZivaraAppLaunchUri> take_pending_launch_uri(ZivaraAppState& state);

// The active trusted controllers of this host, most recently used first.
std::vector<wevi_proto::TrustedControllerEntry> list_trusted_controllers(ZivaraAppState& state);
// Revokes by controller id or key, then the remaining list.
std::vector<wevi_proto::TrustedControllerEntry> revoke_trusted_controller(ZivaraAppState& state,
                                                                          std::string_view id_or_pubkey);

// The fixed answers of the mobile-only commands on this platform.
inline constexpr std::string_view kMobileWizardAnswer = R"({"opened":false})";
inline constexpr std::string_view kAndroidPipAnswer =
    R"({"entered":false,"permission_required":false,"supported":false})";

}  // namespace wevi_zivara_app_lib::commands
