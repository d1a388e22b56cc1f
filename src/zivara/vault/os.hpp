#pragma once
// Operating-system helpers of the vault: error texts, random names, private folders and
// whole-file writes. Every call blocks its thread.

#include <cstdint>
#include <filesystem>
#include <string>

#include "zivara/vault/common.hpp"

namespace wevi_zivara::vault {

namespace fs = std::filesystem;

// "<description> (os error <n>)", the form every system failure takes in our texts.
std::string system_error_text(int err);

// 64 bits and a random version-4 UUID (32 lower-case hex digits, no hyphens) from the
// library's secure random source, for temporary names.
std::uint64_t random_u64();
std::string random_uuid_hex();

// Fills `out` from the secure random source; false when the source fails.
bool fill_random(std::span<std::uint8_t> out) noexcept;

// Creates `dir` and its missing parents, each new folder with mode 0700.
// Returns 0 or the errno of the first failure.
int create_private_dirs(const fs::path& dir);

// The file name as text when it is valid UTF-8, else `fallback`.
std::string utf8_file_name_or(const fs::path& target, std::string_view fallback);

// Writes all bytes (retrying interrupted and partial writes) and fsyncs.
// Returns the empty text or the failure ("failed to write whole buffer" for a write that
// accepted nothing, else the system error text).
std::string write_all_and_sync(int fd, ByteView bytes);

// Reads a whole file. On failure returns the errno.
std::expected<Bytes, int> read_whole_file(const fs::path& path);

// Sets permission bits 0600; failures are ignored.
void set_owner_only_perms(const fs::path& path) noexcept;

}  // namespace wevi_zivara::vault
