// The hot UI bundle's archive reader: a gzip-compressed tar (ustar names with
// their prefix, the GNU long-name extension) unpacked into a destination
// folder, with everything unsafe refused.
//
// Refused: paths that leave the folder (a "..", ".", empty piece, a backslash
// or a colon in a piece), hard and symbolic links, a GNU long name over
// 4 KiB, more than 2,048 regular files, declared sizes over 48 MiB in all,
// more than 8,192 headers of any type or 64 MiB of decoded stream (the last
// two, which bound endless empty headers and gzip bombs, report the 48 MiB
// ceiling too). Leading "./" and "/" are removed from names, not refused.
// Files get the default permissions of a new file; no mode, owner or time of
// the archive is applied; a later entry overwrites an earlier file of the
// same path. Files are created through directory descriptors opened without
// following links, so a name may be as long as the 4 KiB cap allows.
//
// On failure the files already written stay; the caller removes the folder.
// Blocking: run it on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace wevi_zivara_app_lib::ota_updater {

// Where the tar bytes come from: read fills up to `out.size()` bytes and
// returns how many (0 only at the end of the stream), or an error text.
class TarByteSource {
 public:
  virtual ~TarByteSource() = default;
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
};

// The bytes up to the first NUL (or the whole field), read as UTF-8 with
// invalid sequences replaced, Unicode white space removed from both ends.
std::string trim_tar_field(std::span<const std::uint8_t> field);

// Consumes exactly `count` bytes in chunks of at most 4,096:
// "corrupt tar payload: <reason>" on a read error, "truncated tar entry
// payload" when the stream ends first.
std::expected<void, std::string> skip_exact(TarByteSource& source, std::uint64_t count);

// The tar layer alone over any source; the number of regular files written.
std::expected<std::size_t, std::string> extract_safe_ui_tar(TarByteSource& source,
                                                            const std::filesystem::path& destination);

// The archive file through a 256 KiB read buffer and a gzip decoder (the
// first gzip member; input that ends early is the end of the stream, so a
// cut archive reports the tar layer's truncation texts). Opening fails with
// "读取前端热更包失败: <reason>", the folder with "failed creating extraction
// dir: <reason>"; an archive without a regular file with "UI bundle tar
// archive contained zero files".
std::expected<std::size_t, std::string> extract_safe_ui_tar_gz_file(const std::filesystem::path& archive,
                                                                    const std::filesystem::path& destination);

// Archives already in memory, gzip and plain tar (for callers such as the
// fuzz target).
std::expected<std::size_t, std::string> extract_safe_ui_tar_gz_bytes(std::span<const std::uint8_t> archive,
                                                                     const std::filesystem::path& destination);
std::expected<std::size_t, std::string> extract_safe_ui_tar_bytes(std::span<const std::uint8_t> tar,
                                                                  const std::filesystem::path& destination);

}  // namespace wevi_zivara_app_lib::ota_updater
