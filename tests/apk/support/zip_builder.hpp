// Builds ZIP archives byte by byte for tests that need shapes no ordinary
// tool writes: lying sizes, ZIP64 records far before the end, comments that
// hide signatures, duplicate names.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wevi_apk_test {

// Negative window bits give a bare deflate stream without the zlib header and trailer, the form
// ZIP stores. The output is sized from deflateBound so that one Z_FINISH call can complete the
// stream, and total_out is read before deflateEnd releases the state.
inline std::vector<uint8_t> raw_deflate(const std::vector<uint8_t>& data, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Overrides change what is declared, not the payload. cd_uncompressed and cd_compressed leave the
// local header with the real sizes, and zip64_extra takes precedence over both. A method_override
// goes into both headers; 0xFFFF stands for unset and so cannot be written itself.
struct ZipBuildEntry {
  std::string name{};
  std::vector<uint8_t> data{};
  bool deflate = false;
  uint16_t method_override = 0xFFFF;          // written method, when set
  std::optional<uint32_t> cd_uncompressed{};  // central-directory value, when set
  std::optional<uint32_t> cd_compressed{};
  std::vector<uint8_t> payload_suffix{};  // extra bytes after the payload
  bool zip64_extra = false;               // sizes and offset as 0xFFFFFFFF + extra field
};

struct ZipBuildOptions {
  std::vector<uint8_t> comment{};
  std::optional<uint16_t> comment_len{};  // declared length, when it should lie
  // Switches the EOCD count, size and offset to their all-ones values, so a reader has to follow
  // the locator.
  bool zip64_end = false;                 // ZIP64 record + locator, EOCD values saturated
  size_t zip64_extensible_len = 0;        // padding inside the ZIP64 record
  std::vector<uint8_t> cd_suffix{};       // bytes after the records, counted in the size
};

class ZipWriter {
 public:
  void u16(uint16_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void bytes(const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); }
  void text(const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }
  std::vector<uint8_t> out;
};

// Writes local headers with payloads, then the central directory, the optional ZIP64 record and
// locator, and the EOCD with its comment. Names are neither checked nor merged, and no entries at
// all gives a bare 22-byte EOCD.
inline std::vector<uint8_t> build_zip(const std::vector<ZipBuildEntry>& entries, const ZipBuildOptions& opt = {}) {
  ZipWriter w;
  struct Placed {
    uint64_t offset, compressed, uncompressed;
    uint16_t method;
  };
  std::vector<Placed> placed;
  for (const auto& e : entries) {
    std::vector<uint8_t> payload = e.deflate ? raw_deflate(e.data) : e.data;
    // The suffix counts towards the compressed size, but not towards the CRC or the uncompressed
    // size.
    payload.insert(payload.end(), e.payload_suffix.begin(), e.payload_suffix.end());
    uint16_t method = e.method_override != 0xFFFF ? e.method_override : (e.deflate ? 8 : 0);
    // Must come before the header is written, as the current size is the entry's offset.
    placed.push_back({w.out.size(), payload.size(), e.data.size(), method});
    w.u32(0x04034b50);
    w.u16(20);
    w.u16(0);
    w.u16(method);
    w.u16(0);
    w.u16(0);
    w.u32(crc32(0, e.data.data(), static_cast<uInt>(e.data.size())));
    w.u32(static_cast<uint32_t>(payload.size()));
    w.u32(static_cast<uint32_t>(e.data.size()));
    w.u16(static_cast<uint16_t>(e.name.size()));
    // The local extra field is empty even for ZIP64 entries, so a payload starts at offset + 30 +
    // name length.
    w.u16(0);
    w.text(e.name);
    w.bytes(payload);
  }
  const uint64_t cd_offset = w.out.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto& p = placed[i];
    w.u32(0x02014b50);
    w.u16(45);
    w.u16(20);
    w.u16(0);
    w.u16(p.method);
    w.u16(0);
    w.u16(0);
    w.u32(crc32(0, e.data.data(), static_cast<uInt>(e.data.size())));
    if (e.zip64_extra) {
      w.u32(0xFFFFFFFF);
      w.u32(0xFFFFFFFF);
    } else {
      w.u32(e.cd_compressed.value_or(static_cast<uint32_t>(p.compressed)));
      w.u32(e.cd_uncompressed.value_or(static_cast<uint32_t>(p.uncompressed)));
    }
    w.u16(static_cast<uint16_t>(e.name.size()));
    // 4 bytes of field header plus three 8-byte values.
    w.u16(e.zip64_extra ? 28 : 0);
    w.u16(0);
    w.u16(0);
    w.u16(0);
    w.u32(0);
    w.u32(e.zip64_extra ? 0xFFFFFFFF : static_cast<uint32_t>(p.offset));
    w.text(e.name);
    if (e.zip64_extra) {
      w.u16(0x0001);
      w.u16(24);
      // ZIP64 fixes this order, uncompressed size first. These are the real values.
      w.u64(p.uncompressed);
      w.u64(p.compressed);
      w.u64(p.offset);
    }
  }
  w.bytes(opt.cd_suffix);
  const uint64_t cd_size = w.out.size() - cd_offset;
  if (opt.zip64_end) {
    const uint64_t record = w.out.size();
    w.u32(0x06064b50);
    // The size field leaves out itself and the signature, 12 bytes together, so the plain record
    // takes 56.
    w.u64(44 + opt.zip64_extensible_len);
    w.u16(45);
    w.u16(45);
    w.u32(0);
    w.u32(0);
    w.u64(entries.size());
    w.u64(entries.size());
    w.u64(cd_size);
    w.u64(cd_offset);
    w.bytes(std::vector<uint8_t>(opt.zip64_extensible_len, 0));
    w.u32(0x07064b50);
    w.u32(0);
    // The locator gives the absolute offset of the record and sits directly before the EOCD.
    w.u64(record);
    w.u32(1);
  }
  w.u32(0x06054b50);
  w.u16(0);
  w.u16(0);
  uint16_t count = opt.zip64_end ? 0xFFFF : static_cast<uint16_t>(entries.size());
  w.u16(count);
  w.u16(count);
  w.u32(opt.zip64_end ? 0xFFFFFFFF : static_cast<uint32_t>(cd_size));
  w.u32(opt.zip64_end ? 0xFFFFFFFF : static_cast<uint32_t>(cd_offset));
  w.u16(opt.comment_len.value_or(static_cast<uint16_t>(opt.comment.size())));
  w.bytes(opt.comment);
  return w.out;
}

}  // namespace wevi_apk_test
