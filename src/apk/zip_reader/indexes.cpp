// Opening archives (file and in-memory) and reading single entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "apk/zip_reader/zip_reader.hpp"

namespace wevi_apk::zip_reader {
namespace {

constexpr uint64_t kMaxFileCentralDirectory = 64ull * 1024 * 1024;
// Floor for the limit on compressed size, so that a small cap does not reject an entry for its
// compressed size alone.
constexpr uint64_t kMinCompressedCap = 16ull * 1024 * 1024;
constexpr size_t kLocalHeaderLen = 30;

ApkInspectError archive_error(std::string msg) { return ApkInspectError::invalid_archive(std::move(msg)); }

// Sole owner of a descriptor. Moving leaves -1 behind, so the descriptor is closed once, by the
// last holder; this lets `open` hand a File out through its result.
class File {
 public:
  static ApkResult<File> open(const std::filesystem::path& path) {
    const std::string& native = path.native();
    // `c_str()` would end at the NUL and open a different, shorter path.
    if (native.find('\0') != std::string::npos) return std::unexpected(ApkInspectError::io(IoError::nul_in_path()));
    int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ApkInspectError::io(IoError::from_errno(errno)));
    return File(fd);
  }
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  ApkResult<uint64_t> size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::unexpected(ApkInspectError::io(IoError::from_errno(errno)));
    return static_cast<uint64_t>(st.st_size);
  }

  // Fills `out` from `offset`; an end of file before that is an Io error.
  ApkResult<void> read_exact(uint64_t offset, std::span<uint8_t> out) const {
    size_t done = 0;
    while (done < out.size()) {
      // pread may bring fewer bytes than asked, so the loop continues at `offset + done`. It takes
      // an explicit offset and leaves the descriptor's own position alone. An empty `out` succeeds
      // without any call.
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(ApkInspectError::io(IoError::from_errno(errno)));
      if (n == 0) return std::unexpected(ApkInspectError::io(IoError::unexpected_eof()));
      done += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_;
};

// The bounds check must come first, as the entry is looked up right after it. The size tested is
// only the one the directory declares; the bytes really produced are held to the cap later, in
// `decompress_entry`.
ApkResult<void> check_position_and_size(const std::vector<ZipEntryMeta>& entries, size_t position, uint64_t cap) {
  if (position >= entries.size()) return std::unexpected(archive_error("entry index out of bounds"));
  const ZipEntryMeta& e = entries[position];
  if (e.uncompressed_size > cap) {
    return std::unexpected(archive_error(
        fmt::format("entry '{}' uncompressed size ({}) exceeds safety cap ({})", e.name, e.uncompressed_size, cap)));
  }
  return {};
}

// Absolute archive offsets, with `end` exclusive.
struct PayloadRange {
  uint64_t start, end;
};

// The local header step shared by both index kinds and the stored range:
// where the payload lies, checked against `archive_len`. `fetch` gives `len`
// bytes at an offset already checked, either as a view or read into
// `storage`.
template <class Fetch>
ApkResult<PayloadRange> payload_range(const ZipEntryMeta& e, uint64_t archive_len, ByteBuffer& storage, Fetch& fetch) {
  uint64_t header_end;
  // The header must lie wholly inside the archive before it is fetched, because the in-memory
  // fetch takes a subspan without a check of its own.
  if (!checked_add(e.local_header_offset, kLocalHeaderLen, header_end) || header_end > archive_len) {
    return std::unexpected(archive_error("local header offset out of bounds"));
  }
  auto header = fetch(e.local_header_offset, kLocalHeaderLen, storage);
  if (!header) return std::unexpected(header.error());
  if (le32(*header, 0) != 0x04034b50) return std::unexpected(archive_error("invalid local file header signature"));

  uint64_t payload_start;
  // The name and extra lengths come from the local header, since they may differ from those in the
  // central directory. For a header at 100 with a 10-byte name and 6 extra bytes, `header_end` is
  // 130 and the payload starts at 146.
  if (!checked_add(header_end, uint64_t{le16(*header, 26)} + le16(*header, 28), payload_start)) {
    return std::unexpected(archive_error("local header overflow"));
  }
  uint64_t payload_end;
  // The length is the central directory's, already widened by ZIP64 where needed; the sizes in the
  // local header are not looked at. A compressed size of 50 after a start of 146 gives an end of
  // 196, which may equal `archive_len` but not pass it.
  if (!checked_add(payload_start, e.compressed_size, payload_end)) {
    return std::unexpected(archive_error("compressed payload overflow"));
  }
  if (payload_end > archive_len) return std::unexpected(archive_error("compressed payload truncated"));
  return PayloadRange{payload_start, payload_end};
}

// The local header and payload steps shared by both index kinds.
template <class Fetch>
ApkResult<ByteBuffer> read_entry(const ZipEntryMeta& e, uint64_t archive_len, uint64_t cap, Fetch&& fetch) {
  // Serves both fetches, so reading the payload overwrites the header bytes. That works because
  // `payload_range` hands back plain offsets and no view into the header.
  ByteBuffer storage;
  auto range = payload_range(e, archive_len, storage, fetch);
  if (!range) return std::unexpected(range.error());
  auto payload = fetch(range->start, static_cast<size_t>(e.compressed_size), storage);
  if (!payload) return std::unexpected(payload.error());
  // A stored payload already read into its own buffer is the result itself.
  if (e.compression_method == 0 && payload->data() == storage.data() && payload->size() <= cap) return storage;
  return decompress_entry(e.compression_method, e.name, e.uncompressed_size, cap, *payload);
}

// Reads from an open file into the caller's storage.
auto file_fetch(const File& file) {
  // Holds `file` by reference, so the File must outlive the returned function. The view it gives
  // points into `storage` and is good only until the next fetch resizes that buffer.
  return [&file](uint64_t offset, size_t len, ByteBuffer& storage) -> ApkResult<Bytes> {
    storage.resize(len);
    if (auto r = file.read_exact(offset, storage); !r) return std::unexpected(r.error());
    return Bytes(storage);
  };
}

}  // namespace

std::optional<size_t> ZipSource::position_of(std::string_view name) const { return index_.find(name); }

// Where a name occurs more than once, this reads the last such entry, as the name index keeps that
// one.
ApkResult<ByteBuffer> ZipSource::read_entry_capped(std::string_view name, uint64_t cap) const {
  auto position = position_of(name);
  if (!position) return std::unexpected(ApkInspectError::missing_entry(std::string(name)));
  return read_by_index_capped(*position, cap);
}

// Reads the tail, finds the end record, then loads and indexes the central directory. The
// descriptor is closed on return and later reads open the path again, so the path must go on
// naming the same unchanged archive for the stored offsets and length to hold.
ApkResult<ZipFileIndex> ZipFileIndex::open(const std::filesystem::path& path) {
  auto file = File::open(path);
  if (!file) return std::unexpected(file.error());
  auto len = file->size();
  if (!len) return std::unexpected(len.error());
  const uint64_t archive_len = *len;

  // An archive shorter than `kTailLen` is read whole, with a tail offset of 0.
  const uint64_t tail_offset = archive_len - std::min<uint64_t>(archive_len, kTailLen);
  ByteBuffer tail(archive_len - tail_offset);
  if (auto r = file->read_exact(tail_offset, tail); !r) return std::unexpected(r.error());
  auto loc = find_eocd_offset(tail, tail_offset, archive_len);
  if (!loc) return std::unexpected(loc.error());

  // A ZIP64 record that lies before the tail is read from the file itself.
  if (archive_len >= 42 && (loc->cd_offset == kMax32 || loc->cd_size == kMax32) && loc->record_pos >= 20 &&
      le32(tail, loc->record_pos - 20) == 0x07064b50) {
    // The locator's byte 8 holds the record's absolute offset, so it is bounded by the archive
    // length here and not by the tail. If the record is out of range or has another signature, the
    // saturated values stay and go through the checks below.
    uint64_t record = le64(tail, loc->record_pos - 20 + 8);
    uint64_t record_end;
    if (checked_add(record, 56, record_end) && record_end <= archive_len) {
      ByteBuffer z64(56);
      if (auto r = file->read_exact(record, z64); !r) return std::unexpected(r.error());
      if (le32(z64, 0) == 0x06064b50) {
        loc->cd_size = le64(z64, 40);
        loc->cd_offset = le64(z64, 48);
      }
    }
  }

  // Checked before the buffer for the directory is allocated, as the size is whatever the archive
  // states.
  if (loc->cd_size > kMaxFileCentralDirectory) {
    return std::unexpected(archive_error("central directory exceeds 64 MiB limit"));
  }
  uint64_t cd_end;
  if (!checked_add(loc->cd_offset, loc->cd_size, cd_end))
    return std::unexpected(archive_error("central directory overflow"));
  if (cd_end > archive_len) return std::unexpected(archive_error("central directory extends past end of archive"));

  ByteBuffer cd(static_cast<size_t>(loc->cd_size));
  if (auto r = file->read_exact(loc->cd_offset, cd); !r) return std::unexpected(r.error());
  auto index = parse_central_directory(cd);
  if (!index) return std::unexpected(index.error());
  return ZipFileIndex(std::move(*index), path, archive_len);
}

ApkResult<ByteBuffer> ZipFileIndex::read_by_index_capped(size_t position, uint64_t cap) const {
  if (auto r = check_position_and_size(index_.entries, position, cap); !r) return std::unexpected(r.error());
  const ZipEntryMeta& e = index_.entries[position];
  // Doubling stops at UINT64_MAX instead of wrapping to a small limit. A cap of 100 MiB admits 200
  // MiB of compressed data, while a cap of 1 MiB gets the 16 MiB floor and not 2 MiB. The test
  // comes before `read_entry`, which allocates the compressed size in full.
  uint64_t twice_cap = cap > UINT64_MAX / 2 ? UINT64_MAX : cap * 2;
  if (e.compressed_size > std::max(twice_cap, kMinCompressedCap)) {
    return std::unexpected(archive_error(fmt::format("entry '{}' compressed size exceeds safety cap", e.name)));
  }
  // Each call has a descriptor of its own, closed when `file` goes out of scope, so calls share no
  // open file.
  auto file = File::open(path_);
  if (!file) return std::unexpected(file.error());
  return read_entry(e, archive_len_, cap, file_fetch(*file));
}

// Tells where a stored payload lies in the archive so that it can be used in place. Only the local
// header is read, as it is needed to find the payload's start; the payload itself is not touched.
// Compressed entries are refused because their raw bytes are not the content.
ApkResult<ZipFileIndex::StoredRange> ZipFileIndex::stored_range(size_t position, uint64_t cap) const {
  if (auto r = check_position_and_size(index_.entries, position, cap); !r) return std::unexpected(r.error());
  const ZipEntryMeta& e = index_.entries[position];
  if (e.compression_method != 0) {
    return std::unexpected(archive_error(fmt::format("entry '{}' is compressed, not stored", e.name)));
  }
  // A stored entry is its payload: the cap holds for the payload too.
  if (e.compressed_size > cap) {
    return std::unexpected(archive_error(fmt::format("decompressed entry '{}' exceeded safety cap ({})", e.name, cap)));
  }
  auto file = File::open(path_);
  if (!file) return std::unexpected(file.error());
  ByteBuffer storage;
  auto fetch = file_fetch(*file);
  auto range = payload_range(e, archive_len_, storage, fetch);
  if (!range) return std::unexpected(range.error());
  return StoredRange{range->start, e.compressed_size};
}

// Same steps as ZipFileIndex::open, but on bytes already in memory, so the directory is viewed in
// place and no buffer is allocated for it. Entries are later read out of `data`, which must
// therefore outlive the index.
ApkResult<ZipSliceIndex> ZipSliceIndex::parse(Bytes data) {
  const size_t tail_offset = data.size() - std::min(data.size(), kTailLen);
  auto loc = find_eocd_offset(data.subspan(tail_offset), tail_offset, data.size());
  if (!loc) return std::unexpected(loc.error());
  uint64_t cd_end;
  if (!checked_add(loc->cd_offset, loc->cd_size, cd_end)) {
    return std::unexpected(archive_error("central directory offset overflow"));
  }
  // Must come before the subspan below, which is undefined for a range outside `data`.
  if (cd_end > data.size()) return std::unexpected(archive_error("central directory extends past end of archive"));
  auto index = parse_central_directory(data.subspan(loc->cd_offset, loc->cd_size));
  if (!index) return std::unexpected(index.error());
  return ZipSliceIndex(std::move(*index), data);
}

ApkResult<ByteBuffer> ZipSliceIndex::read_by_index_capped(size_t position, uint64_t cap) const {
  if (auto r = check_position_and_size(index_.entries, position, cap); !r) return std::unexpected(r.error());
  // This fetch ignores the storage buffer and returns a view into the archive. A stored entry is
  // therefore copied out by `decompress_entry`, and no limit on compressed size is needed as
  // nothing is allocated for the compressed bytes.
  return read_entry(
      index_.entries[position], data_.size(), cap,
      [&](uint64_t offset, size_t len, ByteBuffer&) -> ApkResult<Bytes> { return data_.subspan(offset, len); });
}

}  // namespace wevi_apk::zip_reader
