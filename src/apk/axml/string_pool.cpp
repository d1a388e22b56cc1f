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

ApkResult<StringPoolView> StringPoolView::open(Bytes buf, size_t p) {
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

  StringPoolView v;
  v.buf_ = buf;
  v.pos_ = p;
  v.end_ = p + chunk_size;
  v.offsets_ = p + header_size;
  v.strings_ = p + strings_start;
  v.utf8_ = utf8;
  // Offsets run up to the first one that does not end inside the chunk.
  size_t fitting = v.offsets_ > v.end_ ? 0 : (v.end_ - v.offsets_) / 4;
  v.count_ = std::min<size_t>(count, fitting);
  return v;
}

std::string StringPoolView::at(size_t i) const {
  size_t start = strings_ + le32(buf_, offsets_ + 4 * i);  // cannot overflow 64 bits
  if (start >= end_) return {};
  return utf8_ ? read_utf8(buf_, start, end_) : read_utf16(buf_, start, end_);
}

ApkResult<StringPool> parse_string_pool(Bytes buf, size_t p) {
  auto view = StringPoolView::open(buf, p);
  if (!view) return std::unexpected(view.error());
  StringPool pool;
  pool.reserve(std::min<size_t>(view->size(), 4096));
  for (size_t i = 0; i < view->size(); ++i) pool.push_back(view->at(i));
  return pool;
}

}  // namespace wevi_apk::axml
