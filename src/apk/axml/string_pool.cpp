/*
 * Checks string pool chunks and decodes their strings, in UTF-8 or UTF-16 form. read_pool_layout()
 * validates the header once and limits the count to offsets inside the chunk; StringPoolView
 * relies on that to read an offset without further checks. parse_string_pool() decodes every
 * string through the view, while pool_string_extent() and pool_string_text() serve callers that
 * fetch strings piecemeal.
 */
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
  // The high bit of the first byte marks a two-byte UTF-16 length, which is skipped unused.
  pos += (buf[pos] & 0x80) ? 2 : 1;
  if (pos >= end) return {};
  size_t len = buf[pos];
  if (len & 0x80) {
    if (pos + 1 >= end) return {};
    // The high bit marks a second length byte: 0x81 0x02 gives 0x102, or 258 bytes.
    len = ((len & 0x7F) << 8) | buf[pos + 1];
    pos += 2;
  } else {
    pos += 1;
  }
  if (pos > end) return {};
  // A length running past the end is cut there, so damaged strings give partial text.
  return utf8_lossy(buf.subspan(pos, std::min(len, end - pos)));
}

std::string read_utf16(Bytes buf, size_t pos, size_t end) {
  // Needs pos <= end, or the unsigned difference wraps.
  if (end - pos < 2) return {};
  size_t len = le16(buf, pos);
  size_t header = 2;
  if (len & 0x8000) {
    if (end - pos < 4) return {};
    // Long strings spread the length over two units, high part first: 0x8001 0x0002 gives 0x10002
    // units.
    len = ((len & 0x7FFF) << 16) | le16(buf, pos + 2);
    header = 4;
  }
  // Rounds down to whole units, so an odd last byte is dropped.
  size_t units = std::min(len, (end - pos - header) / 2);
  return utf16le_lossy(buf.subspan(pos + header, units * 2), units);
}

}  // namespace

ApkResult<PoolLayout> read_pool_layout(Bytes header, size_t available) {
  if (header.size() < 2) return std::unexpected(pool_error("truncated string pool type"));
  if (uint16_t type = le16(header, 0); type != 0x0001) {
    return std::unexpected(pool_error(fmt::format("expected RES_STRING_POOL_TYPE (0x0001), got 0x{:04x}", type)));
  }
  // Fields beyond a short header read as 0, so a header cut before the count describes an empty
  // pool.
  const size_t header_size = le16_or(header, 2, 0);
  const size_t chunk_size = le32_or(header, 4, 0);
  const uint32_t count = le32_or(header, 8, 0);
  const bool utf8 = fits(header, 16, 4) && (le32(header, 16) & kUtf8Flag);
  const size_t strings_start = le32_or(header, 20, 0);
  if (chunk_size > available) return std::unexpected(pool_error("string pool chunk out of bounds"));
  if (count > kMaxStrings) return std::unexpected(pool_error("unreasonable string pool count"));

  PoolLayout layout{chunk_size, header_size, strings_start, 0, utf8};
  // Offsets run up to the first one that does not end inside the chunk.
  size_t fitting = layout.offsets > layout.end ? 0 : (layout.end - layout.offsets) / 4;
  // With the chunk ending at 40 and offsets from 28, 3 entries fit; a declared count of 10 becomes
  // 3.
  layout.count = std::min<size_t>(count, fitting);
  return layout;
}

size_t pool_string_extent(Bytes head, bool utf8) {
  size_t prefix, len;
  if (utf8) {
    // The UTF-16 length first (1 or 2 bytes), then the byte length.
    prefix = head.empty() || (head[0] & 0x80) ? 2 : 1;
    // The head is too short to hold the length, so only its own size can be reported.
    if (prefix >= head.size()) return head.size();
    len = head[prefix];
    if (len & 0x80) {
      if (prefix + 1 >= head.size()) return head.size();
      len = ((len & 0x7F) << 8) | head[prefix + 1];
      prefix += 2;
    } else {
      prefix += 1;
    }
  } else {
    if (head.size() < 2) return head.size();
    len = le16(head, 0);
    prefix = 2;
    if (len & 0x8000) {
      if (head.size() < 4) return head.size();
      len = ((len & 0x7FFF) << 16) | le16(head, 2);
      prefix = 4;
    }
    len *= 2;
  }
  // The text's terminator is not counted. UTF-8 bytes 05 05 give 2 + 5 = 7; a UTF-16 length of 3
  // gives 2 + 6 = 8.
  return prefix + len;
}

std::string pool_string_text(Bytes s, bool utf8) {
  return utf8 ? read_utf8(s, 0, s.size()) : read_utf16(s, 0, s.size());
}

ApkResult<StringPoolView> StringPoolView::open(Bytes buf, size_t p) {
  // Must come before subspan(), which requires p to lie within the buffer.
  if (p > buf.size()) return std::unexpected(pool_error("truncated string pool type"));
  auto layout = read_pool_layout(buf.subspan(p, std::min(kPoolHeaderLen, buf.size() - p)), buf.size() - p);
  if (!layout) return std::unexpected(layout.error());
  StringPoolView v;
  v.buf_ = buf;
  v.pos_ = p;
  v.layout_ = *layout;
  return v;
}

std::string StringPoolView::at(size_t i) const {
  const size_t end = pos_ + layout_.end;
  size_t start = pos_ + layout_.strings + le32(buf_, pos_ + layout_.offsets + 4 * i);  // cannot overflow 64 bits
  // An offset pointing past the chunk gives empty text, so the other strings keep their indexes.
  if (start >= end) return {};
  return pool_string_text(buf_.subspan(start, end - start), layout_.utf8);
}

ApkResult<StringPool> parse_string_pool(Bytes buf, size_t p) {
  auto view = StringPoolView::open(buf, p);
  if (!view) return std::unexpected(view.error());
  StringPool pool;
  // The cap keeps a large declared count from reserving much memory up front; the vector grows
  // past it as needed.
  pool.reserve(std::min<size_t>(view->size(), 4096));
  for (size_t i = 0; i < view->size(); ++i) pool.push_back(view->at(i));
  return pool;
}

}  // namespace wevi_apk::axml
