#pragma once
// The MCP local policy: the switches only the human user sets that every process serving
// agents shares (graphical application, its loopback endpoint, the command-line bridge).
// Kept in "mcp_policy.json" in the data directory as a JSON object with two-space
// indentation (no final line feed), written whole by atomic_write_bytes (mode 0600).
//
// A missing file means the defaults. A file that cannot be read or parsed fails closed:
// the gateway is off and agents may not operate until the user changes a switch, which
// writes a well-formed file. Updates are read-modify-write steps under the migration lock,
// changing only their own fields, so two writers never undo each other's change. Every
// call blocks its thread for file I/O (and, for updates, the migration lock).

#include <filesystem>
#include <functional>

#include "proto/json/decl.hpp"
#include "zivara/vault/common.hpp"
#include "zivara/vault/migrate_lock.hpp"

namespace wevi_zivara::vault {

inline constexpr std::string_view kMcpPolicyFileName = "mcp_policy.json";

// Keys in this order; a missing key takes its default, unknown keys are skipped, a
// repeated key or a value that is not a boolean makes the file unusable. An array of up
// to three booleans in this order is read too.
struct PersistedMcpLocalPolicy {
  bool gateway_enabled = true;
  bool allow_agent_operate = true;
  bool global_paused = false;
  friend bool operator==(const PersistedMcpLocalPolicy&, const PersistedMcpLocalPolicy&) = default;
};
WEVI_JSON_RECORD(PersistedMcpLocalPolicy);

// What a damaged or unreadable policy file stands for.
inline constexpr PersistedMcpLocalPolicy kClosedMcpLocalPolicy{
    .gateway_enabled = false, .allow_agent_operate = false, .global_paused = false};

// Defaults for an empty data directory path or a missing file; the closed policy for a
// file that cannot be read or parsed. Never fails.
PersistedMcpLocalPolicy load_mcp_local_policy(const std::filesystem::path& data_dir);

// Errors: "MCP policy data_dir is unavailable", or those of atomic_write_bytes.
Result<void> save_mcp_local_policy(const std::filesystem::path& data_dir, const PersistedMcpLocalPolicy& policy);

// Under the migration lock: load, apply `change`, save. The save's result is returned.
Result<void> update_mcp_local_policy(const std::filesystem::path& data_dir,
                                     const std::function<void(PersistedMcpLocalPolicy&)>& change,
                                     const MigrateLockOptions& lock = {});

// The MCP engine's fields after the user changed a pause or the operate permission.
// Skipped (success) when the engine has no data directory path.
Result<void> persist_mcp_engine_policy(const std::filesystem::path& data_dir, bool allow_agent_operate,
                                       bool global_paused, const MigrateLockOptions& lock = {});

// The gateway switch of the user's settings.
Result<void> persist_mcp_gateway_enabled(const std::filesystem::path& data_dir, bool enabled,
                                         const MigrateLockOptions& lock = {});

}  // namespace wevi_zivara::vault
