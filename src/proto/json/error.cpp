#include "proto/json/error.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "proto/unicode/icu_lib.hpp"

namespace wevi_proto::json {

std::string JsonError::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

namespace {

// Rewrites the shortest scientific digits "d.ddde±x" into the kit's form.
std::string layout_float(std::string_view sci) {
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());
  if (exp >= -5 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp + 1 >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(exp + 1));
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}", exp);
  }
  return out;
}

template <class F>
std::string format_shortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layout_float(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace

std::string format_double(double v) { return format_shortest(v); }
std::string format_float(float v) { return format_shortest(v); }

std::string describe_integer(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_float(double v) { return fmt::format("floating point `{}`", format_double(v)); }

namespace {

// Whether a code point beyond ASCII shows as \u{hex}. Without ICU every one does:
// none that should be hidden can then slip through.
bool hidden_char(UChar32 c, bool hide_unprintable) {
  const auto* icu = wevi_proto::unicode::IcuLib::get();
  if (!icu) return true;
  const auto type = static_cast<UCharCategory>(icu->char_type(c));
  return type == U_CONTROL_CHAR ||
         (hide_unprintable && (type == U_FORMAT_CHAR || type == U_SURROGATE || type == U_PRIVATE_USE_CHAR ||
                               type == U_UNASSIGNED || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
                               type == U_SPACE_SEPARATOR || icu->has_binary_property(c, UCHAR_GRAPHEME_EXTEND)));
}

// Quotes `v` with the short escapes for the quote, the reverse solidus, tab,
// CR, LF and NUL and \u{hex} for other control characters. With
// `hide_unprintable`, also \u{hex} for the characters the debug form hides
// (separators other than the blank, format, private-use, surrogate and
// unassigned code points, combining marks). Everything else stays as its
// UTF-8 bytes; bytes that are not UTF-8 show as U+FFFD.
std::string quote(std::string_view v, bool hide_unprintable) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < v.size()) {
    UChar32 c = 0;
    const std::size_t start = i;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(v.data()), i, v.size(), c);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    if (c < 0x80 && c >= 0x20 && c != 0x7F) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (hidden_char(c, hide_unprintable))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      out.append(v.substr(start, i - start));
  }
  out.push_back('"');
  return out;
}

}  // namespace

// A found string shows every character as it is but the quote, the reverse
// solidus and control characters.
std::string describe_string(std::string_view v) { return "string " + quote(v, false); }

std::string debug_quote(std::string_view v) { return quote(v, true); }

}  // namespace wevi_proto::json
