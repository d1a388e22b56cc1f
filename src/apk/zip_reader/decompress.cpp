// Stored and raw-DEFLATE payloads, inflated under the caller's cap.
#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "apk/zip_reader/zip_reader.hpp"

namespace wevi_apk::zip_reader {
namespace {

constexpr size_t kInputChunk = 32 * 1024;
constexpr size_t kOutputChunk = 64 * 1024;

// `ready` is set only after inflateInit2 succeeds, so each return path frees an initialised stream
// and leaves one that failed to start alone.
struct Inflater {
  z_stream z{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
};

ApkInspectError deflate_error(std::string_view name, std::string_view why) {
  return ApkInspectError::invalid_archive(fmt::format("deflate error in '{}': {}", name, why));
}

ApkInspectError cap_exceeded(std::string_view name, uint64_t cap) {
  return ApkInspectError::invalid_archive(fmt::format("decompressed entry '{}' exceeded safety cap ({})", name, cap));
}

ApkResult<ByteBuffer> inflate_raw(std::string_view name, uint64_t uncompressed_size, uint64_t cap, Bytes payload) {
  Inflater inf;
  // Negative window bits select raw DEFLATE, as ZIP entries carry no zlib header or checksum
  // trailer.
  if (int rc = inflateInit2(&inf.z, -MAX_WBITS); rc != Z_OK) return std::unexpected(deflate_error(name, zError(rc)));
  inf.ready = true;

  // One byte past the cap is enough to know the entry is too large.
  const uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  ByteBuffer out;
  // The declared size is only a hint, so the cap bounds what is reserved up front; the buffer
  // still grows if more comes out.
  out.reserve(static_cast<size_t>(std::min(uncompressed_size, cap)));
  size_t in_pos = 0;
  for (;;) {
    if (inf.z.avail_in == 0 && in_pos < payload.size()) {
      size_t n = std::min(kInputChunk, payload.size() - in_pos);
      inf.z.next_in = const_cast<Bytef*>(payload.data() + in_pos);
      inf.z.avail_in = static_cast<uInt>(n);
      in_pos += n;
    }
    size_t produced = out.size();
    // Never 0, because the loop ends once `limit` is reached. With a cap of 100000 the limit is
    // 100001, giving rooms of 65536 and then 34465. An entry of exactly the cap still has one
    // spare byte, so inflate can go on to the stream end.
    size_t room = static_cast<size_t>(std::min<uint64_t>(kOutputChunk, limit - produced));
    out.resize(produced + room);
    inf.z.next_out = out.data() + produced;
    inf.z.avail_out = static_cast<uInt>(room);
    int rc = inflate(&inf.z, Z_NO_FLUSH);
    // Cuts off the part inflate did not fill, so `out.size()` is the true count of bytes produced.
    out.resize(produced + room - inf.z.avail_out);
    if (rc == Z_STREAM_END) break;
    // No progress with all input handed over means the stream is cut short. With input left,
    // Z_BUF_ERROR is harmless and the next round supplies more.
    if (rc == Z_BUF_ERROR && inf.z.avail_in == 0 && in_pos == payload.size()) {
      return std::unexpected(deflate_error(name, "unexpected end of deflate stream"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected(deflate_error(name, inf.z.msg ? inf.z.msg : zError(rc)));
    }
    if (out.size() >= limit) break;
  }
  if (out.size() > cap) return std::unexpected(cap_exceeded(name, cap));
  return out;
}

}  // namespace

ApkResult<ByteBuffer> decompress_entry(uint16_t method, std::string_view name, uint64_t uncompressed_size, uint64_t cap,
                                       Bytes payload) {
  switch (method) {
    case 0:
      // A stored entry is its payload; the cap holds for it too, whatever
      // size the central directory declared.
      if (payload.size() > cap) return std::unexpected(cap_exceeded(name, cap));
      return ByteBuffer(payload.begin(), payload.end());
    case 8:
      return inflate_raw(name, uncompressed_size, cap, payload);
    default:
      return std::unexpected(
          ApkInspectError::invalid_archive(fmt::format("unsupported ZIP compression method {} in '{}'", method, name)));
  }
}

}  // namespace wevi_apk::zip_reader
