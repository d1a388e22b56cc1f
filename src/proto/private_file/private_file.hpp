#pragma once
// The one rule for files that hold secrets or logs, and the pass that closes the data
// directory to other users. Every call blocks its thread.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace wevi_proto::private_file {

struct OpenedFile {
  int fd = -1;
  // The permission bits the file had when it was opened; group and other bits in it have
  // been removed from the file since.
  mode_t found_mode = 0;
};

struct OpenFault {
  int err = 0;  // ENOENT: no such file; ELOOP: a symbolic link; EPERM: not ours or not a regular file
  // For a refusal, what is wrong and what to do; for a failed open, the system error text
  // ("<description> (os error <n>)").
  std::string text;
};

// Opens `path` with `flags` plus O_NOFOLLOW, O_CLOEXEC and O_NOCTTY (O_CREAT makes a
// missing file with mode 0600) and holds it to the rule: a regular file, owned by this
// user (the effective uid). A symbolic link in its place, anything that is not a regular
// file and a file of another user are refused, with a text that names the path and says
// what to do. Group and other permission bits of an accepted file are removed from it.
std::expected<OpenedFile, OpenFault> open_private_file(const std::filesystem::path& path, int flags);

// The rest of what `fd` holds (the descriptor stays open); none on a read error.
std::optional<std::string> read_to_end(int fd);

// Closes `dir` and everything below it to group and others: each folder and file owned
// by `uid` loses its group and other permission bits (its owner bits stay). Symbolic links
// are neither followed nor changed, and what belongs to someone else is left as it is and
// not entered. Failures are ignored.
void close_tree_to_others(const std::filesystem::path& dir, uid_t uid) noexcept;

}  // namespace wevi_proto::private_file
