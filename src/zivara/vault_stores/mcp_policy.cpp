#include "zivara/vault_stores/mcp_policy.hpp"

#include "proto/json/record.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault_stores/json_text.hpp"
#include "zivara/vault_stores/store_file.hpp"

namespace wevi_zivara::vault {

namespace fs = std::filesystem;
using namespace wevi_proto::json;
using Policy = PersistedMcpLocalPolicy;

WEVI_JSON_RECORD_IMPL(PersistedMcpLocalPolicy, "PersistedMcpLocalPolicy", Positional::Yes,
                      defaulted("gateway_enabled", &Policy::gateway_enabled, true),
                      defaulted("allow_agent_operate", &Policy::allow_agent_operate, true),
                      defaulted("global_paused", &Policy::global_paused, false))

PersistedMcpLocalPolicy load_mcp_local_policy(const fs::path& data_dir) {
  if (data_dir.empty()) return {};
  const vault_stores::StoreFile file = vault_stores::read_store_file(data_dir / kMcpPolicyFileName);
  switch (file.state) {
    case vault_stores::StoreFileState::missing:
      return {};
    case vault_stores::StoreFileState::unreadable:
      return kClosedMcpLocalPolicy;
    case vault_stores::StoreFileState::read:
      break;
  }
  return read_text<Policy>(file.text).value_or(kClosedMcpLocalPolicy);
}

Result<void> save_mcp_local_policy(const fs::path& data_dir, const PersistedMcpLocalPolicy& policy) {
  if (data_dir.empty()) return std::unexpected(std::string("MCP policy data_dir is unavailable"));
  const std::string text = write_pretty_text(policy);
  return atomic_write_bytes(data_dir / kMcpPolicyFileName, as_bytes(text));
}

Result<void> update_mcp_local_policy(const fs::path& data_dir,
                                     const std::function<void(PersistedMcpLocalPolicy&)>& change,
                                     const MigrateLockOptions& lock) {
  if (data_dir.empty()) return std::unexpected(std::string("MCP policy data_dir is unavailable"));
  return with_migrate_lock(
      data_dir,
      [&] {
        PersistedMcpLocalPolicy policy = load_mcp_local_policy(data_dir);
        change(policy);
        return save_mcp_local_policy(data_dir, policy);
      },
      lock);
}

Result<void> persist_mcp_engine_policy(const fs::path& data_dir, bool allow_agent_operate, bool global_paused,
                                       const MigrateLockOptions& lock) {
  if (data_dir.empty()) return {};
  return update_mcp_local_policy(
      data_dir,
      [&](PersistedMcpLocalPolicy& p) {
        p.allow_agent_operate = allow_agent_operate;
        p.global_paused = global_paused;
      },
      lock);
}

Result<void> persist_mcp_gateway_enabled(const fs::path& data_dir, bool enabled, const MigrateLockOptions& lock) {
  return update_mcp_local_policy(data_dir, [&](PersistedMcpLocalPolicy& p) { p.gateway_enabled = enabled; }, lock);
}

}  // namespace wevi_zivara::vault
