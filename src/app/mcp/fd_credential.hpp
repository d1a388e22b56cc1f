#pragma once
// The one-time PIN a launcher hands `--mcp` through an inherited descriptor named by
// `WEVI_MCP_CRED_FD`: read once at start-up, kept in memory per host id, given out once.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wevi_zivara_app_lib::mcp {

inline constexpr const char* kMcpCredFdVariable = "WEVI_MCP_CRED_FD";
inline constexpr std::size_t kMcpCredentialReadLimit = 4096;

// The trimmed (host id, PIN) of a credential object {"host_id": text, "pin": text}; none
// for anything else.
std::optional<std::pair<std::string, std::string>> parse_fd_credential(std::string_view bytes);

// The credential intake: removes `WEVI_MCP_CRED_FD` from the environment (when it is set
// and UTF-8), reads at most 4,096 bytes from the descriptor it names (3 or more), closes
// it, and stores the PIN under its host id. Wipes what it read. Silent in every case.
void take_fd_credential_from_env();

// Removes and returns the PIN stored for exactly that host id.
std::optional<std::string> take_ephemeral_fd_pin(const std::string& host_id);

}  // namespace wevi_zivara_app_lib::mcp
