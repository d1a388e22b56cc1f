// ZIP reader for package files: finds the end-of-central-directory record
// (ZIP64 included), indexes the central directory and returns single entries,
// stored or deflated, never larger than a cap the caller chooses.
//
// ZipFileIndex reads only the tail, the central directory and the entries
// asked for; it holds no open file between calls (each read opens the file
// again by path), so one index may be read from several threads at once.
// ZipSliceIndex views an archive already in memory; the bytes must outlive it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apk/base/bytes.hpp"
#include "apk/base/error.hpp"

namespace wevi_apk::zip_reader {

// One central-directory record after ZIP64 substitution.
struct ZipEntryMeta {
  std::string name;  // UTF-8, invalid sequences replaced by U+FFFD
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  uint16_t compression_method = 0;
};

struct CentralDirectoryIndex {
  std::vector<ZipEntryMeta> entries;  // central-directory order, duplicates kept

  // Position of the entry named exactly (byte-wise) `name`; a later
  // duplicate wins.
  std::optional<size_t> find(std::string_view name) const;
  // Builds the lookup once every entry is in.
  void index_names();

 private:
  // Open addressing by name hash over the entries' own names (no copies):
  // entry position + 1, 0 for a free slot.
  std::vector<uint32_t> slots_;
};

// Reads whose uncompressed size is above `cap` bytes fail before any payload
// is read; inflation stops one byte past the cap.
class ZipSource {
 public:
  virtual ~ZipSource() = default;

  const std::vector<ZipEntryMeta>& entries() const { return index_.entries; }
  // Position of the entry a named read would return (exact, byte-wise).
  std::optional<size_t> position_of(std::string_view name) const;

  // Exact, byte-wise name lookup; an absent name is MissingEntry.
  ApkResult<ByteBuffer> read_entry_capped(std::string_view name, uint64_t cap) const;
  virtual ApkResult<ByteBuffer> read_by_index_capped(size_t position, uint64_t cap) const = 0;

 protected:
  explicit ZipSource(CentralDirectoryIndex index) : index_(std::move(index)) {}
  // Moved, never copied: an index of thousands of entries is not copied on
  // the way out of open().
  ZipSource(ZipSource&&) = default;
  ZipSource& operator=(ZipSource&&) = default;
  CentralDirectoryIndex index_;
};

class ZipFileIndex final : public ZipSource {
 public:
  static ApkResult<ZipFileIndex> open(const std::filesystem::path& path);

  // Also refuses compressed sizes above max(2 * cap, 16 MiB).
  ApkResult<ByteBuffer> read_by_index_capped(size_t position, uint64_t cap) const override;

  // Where the payload of a stored (uncompressed) entry lies in the file, for
  // a reader that takes only the parts it needs; checked as a read would be
  // (cap, local header, bounds). A compressed entry is InvalidArchive.
  struct StoredRange {
    uint64_t offset;
    uint64_t size;
  };
  ApkResult<StoredRange> stored_range(size_t position, uint64_t cap) const;

  const std::filesystem::path& path() const { return path_; }
  // File size taken when the index was opened.
  uint64_t archive_len() const { return archive_len_; }

 private:
  ZipFileIndex(CentralDirectoryIndex index, std::filesystem::path path, uint64_t len)
      : ZipSource(std::move(index)), path_(std::move(path)), archive_len_(len) {}
  std::filesystem::path path_;
  uint64_t archive_len_;
};

class ZipSliceIndex final : public ZipSource {
 public:
  // Only a ZIP64 record inside the last 65,685 bytes is found; there is no
  // limit on the central directory's size.
  static ApkResult<ZipSliceIndex> parse(Bytes data);

  ApkResult<ByteBuffer> read_by_index_capped(size_t position, uint64_t cap) const override;

 private:
  ZipSliceIndex(CentralDirectoryIndex index, Bytes data) : ZipSource(std::move(index)), data_(data) {}
  Bytes data_;
};

// Internal steps, public for the tests and the fuzz targets.

inline constexpr size_t kTailLen = 65535 + 22 + 128;
// A 32-bit size or offset saturated at this value is held in the ZIP64 record.
inline constexpr uint32_t kMax32 = 0xFFFFFFFF;

struct EocdLocation {
  size_t record_pos;  // position of the record in the tail
  uint64_t cd_offset;
  uint64_t cd_size;
};

// `tail` is the archive's last kTailLen bytes (or all of it), starting at
// `tail_offset` in an archive of `archive_len` bytes.
ApkResult<EocdLocation> find_eocd_offset(Bytes tail, uint64_t tail_offset, uint64_t archive_len);

// Never fails on a short or broken buffer (the walk just ends there); only a
// record length that overflows is an error.
ApkResult<CentralDirectoryIndex> parse_central_directory(Bytes cd);

// Method 0 (stored) or 8 (raw DEFLATE); others are refused.
ApkResult<ByteBuffer> decompress_entry(uint16_t method, std::string_view name, uint64_t uncompressed_size, uint64_t cap,
                                       Bytes payload);

}  // namespace wevi_apk::zip_reader
