#include <fmt/format.h>

#include "apk/axml/axml.hpp"
#include "apk/base/text.hpp"

namespace wevi_apk::axml {
namespace {

constexpr uint32_t kMaxStrings = 500000;
constexpr uint32_t kUtf8Flag = 0x0100;

ApkInspectError pool_error(std::string msg) { return ApkInspectError::invalid_manifest(std::move(msg)); }

std::string read_utf8(Bytes buf, size_t pos, size_t end) {
  // The UTF-16 length first (1 or 2 bytes), then the byte length.
  if (pos >= end) return {};
  pos += (buf[pos] & 0x80) ? 2 : 1;
  if (pos >= end) return {};
  size_t len = buf[pos];
  if (len & 0x80) {
    if (pos + 1 >= end) return {};
    len = ((len & 0x7F) << 8) | buf[pos + 1];
    pos += 2;
  } else {
    pos += 1;
  }
  if (pos > end) return {};
  return utf8_lossy(buf.subspan(pos, std::min(len, end - pos)));
}

std::string read_utf16(Bytes buf, size_t pos, size_t end) {
  if (end - pos < 2) return {};
  size_t len = le16(buf, pos);
  size_t header = 2;
  if (len & 0x8000) {
    if (end - pos < 4) return {};
    len = ((len & 0x7FFF) << 16) | le16(buf, pos + 2);
    header = 4;
  }
  size_t units = std::min(len, (end - pos - header) / 2);
  return utf16le_lossy(buf.subspan(pos + header, units * 2), units);
}

}  // namespace

ApkResult<StringPool> parse_string_pool(Bytes buf, size_t p) {
  if (!fits(buf, p, 2)) return std::unexpected(pool_error("truncated string pool type"));
  if (uint16_t type = le16(buf, p); type != 0x0001) {
    return std::unexpected(pool_error(fmt::format("expected RES_STRING_POOL_TYPE (0x0001), got 0x{:04x}", type)));
  }
  const size_t header_size = le16_or(buf, p + 2, 0);
  const size_t chunk_size = le32_or(buf, p + 4, 0);
  const uint32_t count = le32_or(buf, p + 8, 0);
  const bool utf8 = fits(buf, p + 16, 4) && (le32(buf, p + 16) & kUtf8Flag);
  const size_t strings_start = le32_or(buf, p + 20, 0);
  if (chunk_size > buf.size() - p) return std::unexpected(pool_error("string pool chunk out of bounds"));
  if (count > kMaxStrings) return std::unexpected(pool_error("unreasonable string pool count"));

  const size_t end = p + chunk_size;
  StringPool pool;
  pool.reserve(std::min<uint32_t>(count, 4096));
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = p + header_size + 4 * size_t{i};
    if (at > end || end - at < 4) break;
    size_t start = p + strings_start + le32(buf, at);  // cannot overflow 64 bits
    if (start >= end) {
      pool.emplace_back();
      continue;
    }
    pool.push_back(utf8 ? read_utf8(buf, start, end) : read_utf16(buf, start, end));
  }
  return pool;
}

}  // namespace wevi_apk::axml
