#pragma once
// The newest entries of the MCP audit log "mcp_audit.jsonl" (written by the MCP engine,
// one JSON value per line, newest last), for showing to the user. Reads at most the last
// 131,072 bytes whatever the log's size and takes no lock: a line the engine is still
// appending shows up as a raw entry. Blocks its thread for file I/O.

#include <cstddef>
#include <filesystem>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace wevi_zivara::vault {

inline constexpr std::string_view kMcpAuditFileName = "mcp_audit.jsonl";
inline constexpr std::size_t kMcpAuditTailBytes = 131'072;
inline constexpr std::size_t kMcpAuditTailMaxEntries = 200;

// At most `limit` entries (0 counts as 1, at most 200), newest first. Lines that are empty
// or white space only are not counted; a carriage return before a line feed is dropped;
// when the log is larger than the window, the possibly cut first line of the window is
// dropped. A line that is not JSON becomes {"raw": <line>}; invalid UTF-8 is replaced.
// Any I/O problem, or an empty data directory path, gives an empty list.
std::vector<nlohmann::json> read_mcp_audit_tail(const std::filesystem::path& data_dir, std::size_t limit);

}  // namespace wevi_zivara::vault
