#pragma once
// The staging directory's cache of pushed plain files: files named by their
// SHA-256 ("<64 hex>.<ext>", packages "apk", "apks", "pkg" excepted) are
// kept up to 4 files and 512 MiB together, the just-pushed file first, then
// the newest. Every error is ignored.
#include <cstdint>
#include <filesystem>

namespace wevi_zivara::server {

inline constexpr std::size_t kStagingCacheFiles = 4;
inline constexpr std::uint64_t kStagingCacheBytes = 536'870'912;

void prune_generic_file_staging_cache(const std::filesystem::path& staging_dir,
                                      const std::filesystem::path& just_pushed);

}  // namespace wevi_zivara::server
