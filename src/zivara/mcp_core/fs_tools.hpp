#pragma once
// What the file tools share with their tests. Within this module only.

#include <cstdint>
#include <expected>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "zivara/mcp_core/errors.hpp"

namespace wevi_zivara::mcp_core {

// `wevi_fs_read_text` looks for a byte 0 in this many first bytes only.
inline constexpr std::size_t kBinaryTestWindowBytes = 8'192;

// The answer of `wevi_fs_read_text` from the head of the file it downloaded, without
// "path": {"content" (the first `max_bytes` bytes, invalid UTF-8 replaced), "ok",
// "total_bytes", "truncated" (`max_bytes` below the host's `total_bytes`)}. A byte 0 in
// the binary test window is BINARY_FILE_REJECTED; an unreadable file is IO_ERROR.
std::expected<nlohmann::json, McpStructuredError> text_from_downloaded_file(const std::filesystem::path& file,
                                                                            std::uint64_t max_bytes,
                                                                            std::uint64_t total_bytes);

}  // namespace wevi_zivara::mcp_core
