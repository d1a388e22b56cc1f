/*
 * Deletes old and temporary files from the two diagnostic folders, without descending into
 * subfolders. run_gc picks the folders, gc_stale_files_in_dir walks one of them, and is_stale
 * decides by name and age against a single time passed in by the caller.
 */
#include "proto/diag/gc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "proto/diag/log_files.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::diag {

namespace {

std::optional<std::chrono::system_clock::time_point> modification_time(const std::filesystem::path& file) {
  struct stat st{};
  // lstat reads the link itself, matching unlink below, which removes a link and not its target.
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

bool is_stale(const std::filesystem::path& file, bool temporary, std::chrono::system_clock::time_point now) {
  const auto modified = modification_time(file);
  if (!modified || *modified > now) return temporary;
  // Age is cut to whole seconds first: at 604,799.9 s a file stays, at 604,800 s it goes.
  return temporary || std::chrono::floor<std::chrono::seconds>(now - *modified) >= kStaleFileAge;
}

}  // namespace

void gc_stale_files_in_dir(const std::filesystem::path& folder, bool spare_current,
                           std::chrono::system_clock::time_point now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // The error_code form of increment reports a read failure without throwing; the error ends the
  // walk, and files already removed stay removed.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    const std::string name = path.filename().native();
    if (!unicode::is_valid_utf8(name)) continue;
    if (spare_current && name == kCurrentLogName) continue;
    if (is_stale(path, name.ends_with(".tmp"), now)) {
      // unlink, not a generic remove: an empty folder that happens to be old stays.
      ::unlink(path.c_str());
    }
  }
}

void run_gc(const std::filesystem::path& diag_dir, const std::filesystem::path& data_dir,
            std::chrono::system_clock::time_point now) {
  gc_stale_files_in_dir(diag_dir, true, now);
  const auto crash_dir = data_dir / "crash_guard";
  std::error_code ec;
  if (std::filesystem::is_directory(crash_dir, ec)) gc_stale_files_in_dir(crash_dir, false, now);
}

}  // namespace wevi_proto::diag
