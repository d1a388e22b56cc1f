// This computer's files for the transfer pane: the browse directory with its
// aliases, and the listing, create and delete jobs. The jobs block on the
// file system; the commands run them on the blocking pool. No state, no
// locks: any thread may call any of them at once.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/content/file_entry.hpp"

namespace wevi_zivara_app_lib::commands {

// The variables the browse directory depends on, as the process has them.
struct BrowseEnv {
  std::optional<std::string> home;         // "HOME"
  std::optional<std::string> userprofile;  // "USERPROFILE", read only when "HOME" is unset
  static BrowseEnv from_process();
};

// The base is HOME (only when HOME is unset at all: USERPROFILE) when that
// names a directory, else the data directory. Without a request: the base.
// The request trimmed: "" and "@home" the base, "@desktop" and "@downloads"
// its "Desktop" and "Downloads" when they are directories (else the base),
// anything else that text as a path, unchecked. Creates nothing.
std::filesystem::path resolve_local_browse_dir(std::optional<std::string_view> requested,
                                               const std::filesystem::path& data_dir,
                                               const BrowseEnv& env = BrowseEnv::from_process());

// The directory canonicalised (kept as given when that fails), its entries
// (dot names only with `include_hidden`; "." and ".." never), directories
// first, by lower-case name; "unable to read <path>: <error>" when it cannot
// be opened.
std::expected<wevi_proto::ZivaraFilesListing, std::string> list_local_dir(const std::filesystem::path& dir,
                                                                          bool include_hidden = false);

// The trimmed path to create, or "invalid directory path" (blank, or the root).
std::expected<std::filesystem::path, std::string> checked_create_path(std::string_view path);
// Creates the directory and its missing parents (0777 under the umask); an
// existing directory is no error.
std::expected<void, std::string> create_local_dir_tree(const std::filesystem::path& dir);

// What a delete must leave: `keep` neither hit nor held (the home directory,
// as HOME gives it and as the password database does, and the data
// directory, each also in canonical form), `exact` not hit (the system's
// top-level directories, also where their links lead: "/bin" may be
// "/usr/bin").
struct DeleteGuard {
  std::vector<std::filesystem::path> keep;
  std::vector<std::filesystem::path> exact;
  static DeleteGuard for_process(const std::filesystem::path& data_dir);
};

// The absolute path the delete acts on, after every refusal: "refusing to
// delete root path" (blank, or the root), then "refusing to delete protected
// path: <path>" for a relative path and what the guard keeps. The last component stays as given (a
// link is deleted as a link), the directories above it are resolved; a last
// component "." or ".." is resolved too. A missing parent gives the system's
// text.
std::expected<std::filesystem::path, std::string> checked_delete_target(std::string_view path,
                                                                        const DeleteGuard& guard);
// Deletes what `checked_delete_target` chose: its metadata read through links
// first (the system's text when that fails); a directory is removed with its
// whole tree, every link inside removed as a link; a link (to a directory or
// a file) or a file is unlinked.
std::expected<void, std::string> delete_local_target(const std::filesystem::path& target);

}  // namespace wevi_zivara_app_lib::commands
