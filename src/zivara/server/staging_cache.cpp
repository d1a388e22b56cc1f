#include "zivara/server/staging_cache.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "proto/unicode/utf8.hpp"

namespace wevi_zivara::server {

namespace {

namespace fs = std::filesystem;

struct Cached {
  fs::path path;
  timespec mtime{};
  std::uint64_t size = 0;
  bool just_pushed = false;
};

bool is_cache_name(const std::string& name) {
  if (!wevi_proto::unicode::is_valid_utf8(name)) return false;
  const auto dot = name.find('.');
  if (dot != 64) return false;
  if (!std::all_of(name.begin(), name.begin() + 64, [](unsigned char c) { return std::isxdigit(c); })) return false;
  std::string rest = name.substr(65);
  std::ranges::transform(rest, rest.begin(), [](unsigned char c) { return std::tolower(c); });
  return rest != "apk" && rest != "apks" && rest != "pkg";
}

}  // namespace

void prune_generic_file_staging_cache(const fs::path& dir, const fs::path& just_pushed) {
  std::error_code ec;
  if (fs::is_regular_file(just_pushed, ec) && fs::file_size(just_pushed, ec) > kStagingCacheBytes)
    fs::remove(just_pushed, ec);
  std::vector<Cached> files;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (!is_cache_name(p.filename().string())) continue;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({p, st.st_mtim, static_cast<std::uint64_t>(st.st_size), p == just_pushed});
  }
  std::ranges::sort(files, [](const Cached& a, const Cached& b) {
    if (a.just_pushed != b.just_pushed) return a.just_pushed;
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.path < b.path;
  });
  std::size_t kept = 0;
  std::uint64_t total = 0;
  for (const auto& f : files) {
    if (kept < kStagingCacheFiles && f.size <= kStagingCacheBytes && total + f.size <= kStagingCacheBytes) {
      ++kept;
      total += f.size;
    } else {
      fs::remove(f.path, ec);
    }
  }
}

}  // namespace wevi_zivara::server
