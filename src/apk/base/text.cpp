/*
 * Decoding and trimming share utf8_step(), which judges one sequence at a time, so both agree on
 * where an invalid run ends. utf8_lossy() copies valid sequences unchanged and puts one
 * replacement for each bad run, while utf16le_lossy() pairs surrogates itself before encoding.
 * trim_blank() only narrows the view it was given, so its result lives as long as the caller's
 * text.
 */
#include "apk/base/text.hpp"

#include "proto/unicode/utf8.hpp"

namespace wevi_apk {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one code point at s[i]; returns its length, or 0 with `bad` set to
// the length of the maximal invalid subsequence.
size_t utf8_step(std::string_view s, size_t i, uint32_t& cp, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t lead = b(i);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  // Leads 0xC0 and 0xC1 could only start overlong forms, so they fall to the last branch. The
  // narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4).
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three continuation
  // bytes.
  uint32_t v = lead & (0x3F >> need);
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    uint8_t c = b(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      // The offending byte is not part of the bad run, so it is decoded afresh: E2 82 41 gives bad
      // = 2, then 'A'.
      bad = k;
      return 0;
    }
    v = (v << 6) | (c & 0x3F);
  }
  cp = v;
  return need + 1;
}

bool is_white_space(uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are appended in one piece without going through the decoder.
    size_t ascii = i;
    while (ascii < s.size() && static_cast<uint8_t>(s[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      out.append(s.substr(i, ascii - i));
      i = ascii;
      continue;
    }
    uint32_t cp;
    size_t bad = 0;
    size_t n = utf8_step(s, i, cp, bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string utf16le_lossy(std::span<const uint8_t> bytes, size_t units) {
  std::string out;
  out.reserve(units);
  auto unit = [&](size_t k) { return static_cast<uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8)); };
  for (size_t k = 0; k < units; ++k) {
    uint16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      uint16_t next = unit(k + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600; the extra ++k steps over the low
        // half.
        wevi_proto::unicode::append_utf8(0x10000 + ((u - 0xD800u) << 10) + (next - 0xDC00u), out);
        ++k;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      wevi_proto::unicode::append_utf8(u, out);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blank(std::string_view s) {
  // Walks code points; invalid bytes count as non-blank.
  size_t first = s.size(), last = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0xFFFD;
    size_t bad = 0;
    size_t n = utf8_step(s, i, cp, bad);
    if (n == 0) {
      n = bad;
      cp = 0xFFFD;
    }
    if (!is_white_space(cp)) {
      if (first == s.size()) first = i;
      last = i + n;
    }
    i += n;
  }
  // A blank or empty input gives an empty view.
  if (first == s.size()) return s.substr(0, 0);
  return s.substr(first, last - first);
}

bool has_non_blank(std::string_view s) { return !trim_blank(s).empty(); }

}  // namespace wevi_apk
