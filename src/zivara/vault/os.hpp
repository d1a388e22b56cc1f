#pragma once
// Operating-system helpers of the vault: error texts, random names, private folders and
// whole-file writes. Every call blocks its thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zivara/vault/common.hpp"

namespace wevi_zivara::vault {

namespace fs = std::filesystem;

// "<description> (os error <n>)", the form every system failure takes in our texts.
std::string system_error_text(int err);

// 64 bits and a random version-4 UUID (32 lower-case hex digits, no hyphens) from the
// secure random source, for temporary names.
std::uint64_t random_u64();
std::string random_uuid_hex();
// The same UUID in its hyphenated form (36 characters), for ids peers read as UUIDs.
std::string random_uuid_hyphenated();

// Fills `out` from the secure random source (the kernel's, getrandom); false when the
// source fails.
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
// The same as text; none on failure.
std::optional<std::string> read_whole_text(const fs::path& path);

// Sets permission bits 0600 on the file open at `fd`; failures are ignored. It takes a
// descriptor, never a path: a path may be a link planted since, whose target would change.
void set_owner_only_perms(int fd) noexcept;

// Why a key or secret file gave no content: the errno (ENOENT: no such file) and the text
// for the user.
struct PrivateReadFault {
  int err = 0;
  std::string text;
};

// Reads a whole file that holds a key or secret, opened by the rule for secrets
// (proto/private_file): a symbolic link in its place (ELOOP), anything but a regular file
// and a file owned by another user (EPERM, "<path> is owned by uid <n>, not by this user
// (uid <m>); remove it or restore its owner") are refused; group and other permission bits
// on our own are removed, with a WARN diagnostic line, before the content is read.
std::expected<Bytes, PrivateReadFault> read_private_file(const fs::path& path);

// Temporary files of our writers are named "." + base name + ".tmp." + a suffix of digits,
// lower-case hex digits and dots (the vault key's own base name already starts with a
// dot). A writer holds an exclusive advisory lock on its temporary file from creation
// until it has been renamed or removed, so an unlocked one belongs to a writer that is
// gone.

// Creates `tmp` exclusively with mode 0600 and locks it. Returns the descriptor, or
// -errno. A file removed by a sweep between its creation and the lock is made again.
int create_locked_temporary(const fs::path& tmp);

// Error path of a writer: empties the temporary file (so no key material stays behind if
// the removal fails), removes it and closes the descriptor.
void discard_temporary(int fd, const fs::path& tmp) noexcept;

// Removes the temporary files in `dir` whose writer is gone: those of `base` alone, or all
// of our naming when `base` is empty. Failures are ignored.
void remove_stale_temporaries(const fs::path& dir, std::string_view base = {}) noexcept;

}  // namespace wevi_zivara::vault
