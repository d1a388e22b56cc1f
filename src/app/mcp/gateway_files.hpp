#pragma once
// ".mcp_port" and ".mcp_token" in the data directory: where the loopback endpoint listens
// and the bearer token it and its local clients share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

inline constexpr std::uint16_t kDefaultMcpPort = 17581;
inline constexpr std::string_view kMcpPortFileName = ".mcp_port";
inline constexpr std::string_view kMcpTokenFileName = ".mcp_token";

// The trimmed token of a token file's text: at least 32 hexadecimal digits and nothing else.
std::optional<std::string> usable_mcp_token(std::string_view text);

// The token of ".mcp_token"; when the file is missing or unusable, a new one (64
// lower-case hex digits of two random UUIDs) written atomically, the file read again
// under the migration lock first so that two first runs agree on one token. A failed
// write is ignored. Never fails. The file is read by the rule for secrets: a symbolic
// link in its place (never followed), anything but a regular file or another user's file
// is refused with a WARN line (also on standard error) and replaced by a new token, as an unusable one is; group
// and other permission bits of our own file are removed.
std::string read_or_create_mcp_token(const std::filesystem::path& data_dir);

// The port of ".mcp_port" (trimmed, decimal, one "+" allowed); none when the file is
// missing, unreadable, invalid or 0.
std::optional<std::uint16_t> stored_mcp_port(const std::filesystem::path& data_dir);

// The stored port, else 17581.
std::uint16_t read_mcp_port(const std::filesystem::path& data_dir);

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
