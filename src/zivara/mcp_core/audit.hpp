#pragma once
// The MCP audit log: one compact JSON object per line in "mcp_audit.jsonl" of the data
// directory, rotated to "mcp_audit.jsonl.1" before a line would take the live file past
// 5 MiB; both files mode 0600, never appended through a symbolic link or to another
// user's file. Secrets are masked before anything is written. Writers
// of one process are ordered by `AUDIT_FILE_WRITE_LOCK`, writers of all processes by an
// flock on "mcp_audit.jsonl.lock" beside the log; each line is one append write.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wevi_zivara::mcp_core {

inline constexpr std::string_view kMcpAuditRotatedFileName = "mcp_audit.jsonl.1";
inline constexpr std::string_view kMcpAuditLockFileName = "mcp_audit.jsonl.lock";
inline constexpr std::size_t kMcpAuditMaxBytes = 5 * 1024 * 1024;

// Serialises every rotation and append of this process.
extern std::mutex AUDIT_FILE_WRITE_LOCK;

// A copy with secret-looking values replaced by "[REDACTED]".
nlohmann::json redact_sensitive_audit_value(const nlohmann::json& value);

// Redacts, rotates and appends one record. An empty `data_dir` writes nothing; every
// error is swallowed (the record is lost).
void write_mcp_audit_record(const std::filesystem::path& data_dir, const nlohmann::json& record);

}  // namespace wevi_zivara::mcp_core
