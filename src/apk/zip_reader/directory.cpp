// End-of-central-directory search and central-directory indexing.
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "apk/base/text.hpp"
#include "apk/zip_reader/zip_reader.hpp"

namespace wevi_apk::zip_reader {
namespace {

constexpr uint32_t kEocdSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kZip64RecordSig = 0x06064b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr size_t kEocdLen = 22;
constexpr size_t kCentralHeaderLen = 46;

// Applies the first ZIP64 extended-information field (id 0x0001) to the
// values that are saturated at 0xFFFFFFFF, in the order the format fixes.
void apply_zip64_extra(Bytes extra, ZipEntryMeta& e) {
  // Each field is a 2-byte id, a 2-byte length and that many bytes. One that claims more than is
  // left ends the walk with the entry unchanged.
  size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    uint16_t id = le16(extra, pos);
    size_t len = le16(extra, pos + 2);
    if (pos + 4 + len > extra.size()) return;
    if (id == 0x0001) {
      Bytes field = extra.subspan(pos + 4, len);
      size_t at = 0;
      // Only saturated values have 8 bytes in the field, packed without gaps. If just the header
      // offset is saturated, it is read at 0, not at 16. When the field runs out, the values not
      // yet reached stay at 0xFFFFFFFF.
      for (uint64_t* value : {&e.uncompressed_size, &e.compressed_size, &e.local_header_offset}) {
        if (*value != kMax32) continue;
        if (!fits(field, at, 8)) return;
        *value = le64(field, at);
        at += 8;
      }
      return;
    }
    pos += 4 + len;
  }
}

}  // namespace

ApkResult<EocdLocation> find_eocd_offset(Bytes tail, uint64_t tail_offset, uint64_t archive_len) {
  if (tail.size() < kEocdLen)
    return std::unexpected(ApkInspectError::invalid_archive("file shorter than 22-byte ZIP EOCD"));
  // Searches from the end, starting where 22 bytes still fit. The test comes before the decrement,
  // so position 0 is tried too: a 22-byte tail starts `pos` at 1 and looks at 0.
  for (size_t pos = tail.size() - kEocdLen + 1; pos-- > 0;) {
    if (le32(tail, pos) != kEocdSig) continue;
    uint64_t comment_len = le16(tail, pos + 20);
    // The signature bytes may also occur by chance, so a match whose comment would run past the
    // archive is passed over.
    if (tail_offset + pos + kEocdLen + comment_len > archive_len) continue;

    EocdLocation loc{pos, le32(tail, pos + 16), le32(tail, pos + 12)};
    // The 20-byte ZIP64 locator sits directly before this record and holds the ZIP64 record's
    // offset at byte 8. If that record is not wholly inside `tail`, the saturated values are
    // returned as they are, which ZipFileIndex::open uses as its cue to read it from the file.
    if ((loc.cd_size == kMax32 || loc.cd_offset == kMax32) && pos >= 20 && le32(tail, pos - 20) == kZip64LocatorSig) {
      uint64_t record = le64(tail, pos - 20 + 8);
      // The lower bound is tested first, since the unsigned subtraction would wrap otherwise.
      if (record >= tail_offset && fits(tail, record - tail_offset, 56) &&
          le32(tail, record - tail_offset) == kZip64RecordSig) {
        size_t r = record - tail_offset;
        loc.cd_size = le64(tail, r + 40);
        loc.cd_offset = le64(tail, r + 48);
      }
    }
    return loc;
  }
  return std::unexpected(ApkInspectError::invalid_archive("End-Of-Central-Directory signature not found"));
}

ApkResult<CentralDirectoryIndex> parse_central_directory(Bytes cd) {
  CentralDirectoryIndex index;
  size_t pos = 0;
  while (fits(cd, pos, kCentralHeaderLen) && le32(cd, pos) == kCentralHeaderSig) {
    size_t name_len = le16(cd, pos + 28), extra_len = le16(cd, pos + 30), comment_len = le16(cd, pos + 32);
    uint64_t next;
    if (!checked_add(pos, kCentralHeaderLen + name_len + extra_len + comment_len, next)) {
      return std::unexpected(ApkInspectError::invalid_archive("CD header length overflow"));
    }
    // A header cut off by the end of the directory stops the walk; the entries before it are kept.
    if (next > cd.size()) break;

    ZipEntryMeta e;
    e.compression_method = le16(cd, pos + 10);
    e.compressed_size = le32(cd, pos + 20);
    e.uncompressed_size = le32(cd, pos + 24);
    e.local_header_offset = le32(cd, pos + 42);
    Bytes name = cd.subspan(pos + kCentralHeaderLen, name_len);
    Bytes extra = cd.subspan(pos + kCentralHeaderLen + name_len, extra_len);
    if (extra.size() >= 4 &&
        (e.compressed_size == kMax32 || e.uncompressed_size == kMax32 || e.local_header_offset == kMax32)) {
      apply_zip64_extra(extra, e);
    }
    e.name = utf8_lossy(name);
    index.entries.push_back(std::move(e));
    pos = next;
  }
  index.index_names();
  return index;
}

// Builds an open-addressing table in which a slot holds an entry's index plus one, and 0 means
// free. The capacity is a power of two, so `mask` can replace a modulo, and at least twice the
// entry count, so probing always meets a free slot: 10 entries get 32 slots. It must run again if
// `entries` changes.
void CentralDirectoryIndex::index_names() {
  size_t capacity = 16;
  while (capacity < 2 * entries.size()) capacity *= 2;
  slots_.assign(capacity, 0);
  const size_t mask = capacity - 1;
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t at = std::hash<std::string_view>()(entries[i].name) & mask;
    while (slots_[at] != 0 && entries[slots_[at] - 1].name != entries[i].name) at = (at + 1) & mask;
    // A repeated name takes over the slot of the earlier one, so `find` gives the last entry of
    // that name.
    slots_[at] = static_cast<uint32_t>(i + 1);
  }
}

std::optional<size_t> CentralDirectoryIndex::find(std::string_view name) const {
  // Before `index_names` has run there are no slots, and the mask below would wrap.
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t at = std::hash<std::string_view>()(name) & mask; slots_[at] != 0; at = (at + 1) & mask) {
    if (entries[slots_[at] - 1].name == name) return slots_[at] - 1;
  }
  return std::nullopt;
}

}  // namespace wevi_apk::zip_reader
