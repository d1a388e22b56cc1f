// The file operations a controller runs on this computer: list, stat, create a
// folder, delete, store an uploaded file and prepare a download. Each resolves
// its path through the sandbox first; the delete adds a guard that keeps
// roots, system folders, the user's main folders and the data directory.
//
// Races with a tree that changes under the operation: after the checks, every
// write acts through a descriptor of the checked canonical folder, opened with
// no link followed at any step. A link met there means the tree changed and
// the operation fails with "FILESYSTEM_SCOPE_DENIED: path changed during the
// operation". Uploads go to ".wevi-upload-<uuid>.part" (exclusive, no link
// followed) and are renamed in place; deletes walk by descriptors and remove
// links as links.
//
// No locks, no state; calls may run at once on any thread (they block on disk I/O).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent_files/sandbox.hpp"
#include "proto/content/file_entry.hpp"
#include "zivara/rt/unique_fd.hpp"

namespace wevi_zivara_app_lib::agent_host {

inline constexpr std::size_t kMaxListedEntries = 200'000;  // a reply must fit one message
inline constexpr std::string_view kPushFallbackName = "shared-file.bin";
inline constexpr std::string_view kDownloadFallbackName = "download.bin";

template <class T>
using FileResult = std::expected<T, std::string>;

struct FolderListing {
  std::string current_path;  // display path
  std::optional<std::string> parent_path;
  std::vector<wevi_proto::ZivaraFileEntry> entries;  // directories first, by lower-case name
};

struct DownloadSource {
  fs::path host_path;
  std::string file_name;
  bool remove_after_transfer = false;  // the user's own file, sent in place
};

// Descriptor helpers, also for deletes of this computer's own files.
// Opens an absolute directory with no link followed at any step; errno on
// failure (ELOOP or ENOTDIR where a link stands).
std::expected<wevi_zivara::rt::UniqueFd, int> open_dir_no_links(const fs::path& dir);
// Removes `name` below `dirfd` with everything inside; links are unlinked,
// never entered. 0 or the errno of the first failure.
int remove_tree_at(int dirfd, const char* name);

FileResult<FolderListing> list_zivara_files(const FileSandbox& box, std::optional<std::string_view> path);
// None when the path does not exist (links followed).
FileResult<std::optional<wevi_proto::ZivaraFileEntry>> stat_zivara_file(const FileSandbox& box,
                                                                        std::optional<std::string_view> path);
FileResult<void> create_zivara_dir(const FileSandbox& box, std::optional<std::string_view> path);
// Refuses roots, protected system and user folders and the data directory with
// "DELETE_PROTECTED_PATH: ..." texts; a final link is removed, never followed.
FileResult<void> ensure_safe_delete_target(const FileSandbox& box, const ResolvedHostPath& resolved);
FileResult<void> delete_zivara_file(const FileSandbox& box, std::optional<std::string_view> path);
// Stores a copy of `staged` (only read) as the last normal component of
// `client_name` in `destination` (default "@downloads/WeviShare", or
// "/Download/WeviShare" in "sandbox_shared"), flushed to disk; returns its display path.
FileResult<std::string> push_staged_file_to(const FileSandbox& box, const fs::path& staged,
                                            std::string_view client_name, std::optional<std::string_view> destination);
FileResult<DownloadSource> stage_zivara_file_for_download(const FileSandbox& box, std::optional<std::string_view> path);

}  // namespace wevi_zivara_app_lib::agent_host
