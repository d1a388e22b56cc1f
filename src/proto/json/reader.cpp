#include "proto/json/reader.hpp"

#include <immintrin.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "proto/cpu/features.hpp"
#include "proto/unicode/avx2_scan.hpp"
#include "proto/unicode/hex_digit.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::json {
namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Index of the first byte at or after `i` that ends the plain run of a string
// body: a quote, a reverse solidus, a control byte or a non-ASCII byte.
// Blocks of bytes at a time; a signed compare with 0x20 catches both the
// control bytes and every byte from 0x80 up.
std::size_t find_special_tail(const char* s, std::size_t i, std::size_t n) {
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return n;
}

std::size_t find_special_sse2(const char* s, std::size_t i, std::size_t n) {
  while (i + 16 <= n) {
    const int mask = Reader::special_mask16(s + i);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
  return find_special_tail(s, i, n);
}

__attribute__((target("avx2"))) inline __m256i special_bytes_avx2(const char* p) {
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(b, _mm256_set1_epi8('\\'))),
      _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), b));
}

// 64 bytes per step: long bodies (base64 payloads) are scanned near the
// speed of the cache.
std::size_t find_special(const char* s, std::size_t i, std::size_t n) {
  // Short runs (keys, names) stay on the simple path.
  if (n - i >= 64 && wevi_proto::cpu::has_avx2()) i = unicode::first_marked_avx2<special_bytes_avx2>(s, i, n);
  return find_special_sse2(s, i, n);
}

// Length of the well-formed UTF-8 sequence at s[i] (a lead byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char c = s[i];
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

std::string Number::describe() const {
  switch (kind) {
    case Kind::Unsigned:
      return describe_unsigned(u);
    case Kind::Signed:
      return describe_integer(i);
    case Kind::Float:
      break;
  }
  return describe_float(f);
}

int Reader::peek_past_blanks() {
  while (pos_ < text_.size() && is_blank(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

JsonError Reader::error() const {
  const std::size_t end = std::min(fault_end_, text_.size());
  const std::string_view before = text_.substr(0, end);
  TextPosition p;
  p.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t nl = before.rfind('\n');
  // Columns count from 1: a fault at the start of a line (an empty text, a
  // text that ends after a line feed) points at its first column.
  p.column = std::max<std::size_t>(1, nl == std::string_view::npos ? end : end - nl - 1);
  return JsonError{fault_, p};
}

bool Reader::fail_at(std::size_t end, std::string message) {
  if (!failed_) {
    failed_ = true;
    fault_end_ = end;
    fault_ = std::move(message);
  }
  return false;
}
bool Reader::fail_here(std::string message) { return fail_at(pos_, std::move(message)); }
bool Reader::fail_next(std::string message) { return fail_at(std::min(pos_ + 1, text_.size()), std::move(message)); }
bool Reader::fail_at_end(std::string message) { return fail_at(text_.size(), std::move(message)); }

bool Reader::begin_object() {
  if (depth_ >= kMaxDepth) return fail_next("recursion limit exceeded");
  ++depth_;
  ++pos_;
  return true;
}

bool Reader::begin_array() { return begin_object(); }

Reader::Step Reader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') {
    ++pos_;
    --depth_;
    return Step::End;
  }
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
    if (c == '}') return fail_next("trailing comma"), Step::Fault;
    if (c < 0) return fail_at_end("EOF while parsing a value"), Step::Fault;
  } else if (c < 0) {
    return fail_at_end("EOF while parsing an object"), Step::Fault;
  } else if (first) {
    first = false;
  } else {
    return fail_next("expected `,` or `}`"), Step::Fault;
  }
  if (c != '"') return fail_next("key must be a string"), Step::Fault;
  ++pos_;
  if (!parse_string<true>(key, key_scratch_)) return Step::Fault;
  key_end_ = pos_;
  c = peek();
  if (c == ':') {
    ++pos_;
    return Step::Item;
  }
  if (c < 0) return fail_at_end("EOF while parsing an object"), Step::Fault;
  return fail_next("expected `:`"), Step::Fault;
}

Reader::Step Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    --depth_;
    return Step::End;
  }
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
    if (c == ']') return fail_next("trailing comma"), Step::Fault;
    if (c < 0) return fail_at_end("EOF while parsing a value"), Step::Fault;
    return Step::Item;
  }
  if (c < 0) return fail_at_end("EOF while parsing a list"), Step::Fault;
  if (first) {
    first = false;
    return Step::Item;
  }
  return fail_next("expected `,` or `]`"), Step::Fault;
}

bool Reader::end_array_early(std::size_t taken) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    --depth_;
    return true;
  }
  if (c < 0) return fail_at_end("EOF while parsing a list");
  if (c != ',') return fail_next("expected `,` or `]`");
  ++pos_;
  c = peek();
  if (c == ']') return fail_next("trailing comma");
  if (source_ == Source::Text) return fail_next("trailing characters");
  // Buffered content and parsed values are whole: count what is left.
  std::size_t total = taken;
  bool first = false;
  for (;;) {
    ++total;
    if (!skip_value()) return false;
    const Step step = next_element(first);
    if (step == Step::Fault) return false;
    if (step == Step::End) break;
  }
  if (source_ == Source::Value)
    return fail_here(fmt::format("invalid length {}, expected fewer elements in array", total));
  return fail_here(
      fmt::format("invalid length {}, expected {} element{} in sequence", total, taken, taken == 1 ? "" : "s"));
}

bool Reader::finish() {
  if (peek() >= 0) return fail_next("trailing characters");
  return true;
}

template <bool Decode>
bool Reader::parse_long_string(std::string_view& out, std::string& scratch) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  std::size_t seg = pos_;  // start of the bytes not yet copied to scratch
  bool escaped = false;
  std::size_t i = pos_;
  for (;;) {
    i = find_special(s, i, n);
    if (i == n) {
      pos_ = n;
      return fail_at_end("EOF while parsing a string");
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      if (!escaped) {
        out = std::string_view(s + start, i - start);
      } else {
        if constexpr (Decode) scratch.append(s + seg, i - seg);
        out = scratch;
      }
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') {
      if constexpr (Decode) {
        if (!escaped) scratch.clear();
        scratch.append(s + seg, i - seg);
      } else {
        scratch.clear();  // skipping only validates the escape
      }
      escaped = true;
      pos_ = i + 1;
      if (!parse_escape(scratch)) return false;
      i = seg = pos_;
      continue;
    }
    if (c < 0x20) {
      pos_ = i + 1;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    const std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(s), i, n);
    if (len == 0) {
      pos_ = i + 1;
      return fail_here("invalid unicode code point");
    }
    i += len;
  }
}

bool Reader::parse_hex4(std::uint16_t& out) {
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return fail_at_end("EOF while parsing a string");
  }
  std::uint16_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = unicode::hex_digit_value(text_[pos_ + static_cast<std::size_t>(k)]);
    ok = ok && h >= 0;
    v = static_cast<std::uint16_t>((v << 4) | (h & 0xF));
  }
  pos_ += 4;
  if (!ok) return fail_here("invalid escape");
  out = v;
  return true;
}

// pos_ is just after the reverse solidus.
bool Reader::parse_escape(std::string& scratch) {
  if (pos_ >= text_.size()) return fail_at_end("EOF while parsing a string");
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      scratch.push_back('"');
      return true;
    case '\\':
      scratch.push_back('\\');
      return true;
    case '/':
      scratch.push_back('/');
      return true;
    case 'b':
      scratch.push_back('\b');
      return true;
    case 'f':
      scratch.push_back('\f');
      return true;
    case 'n':
      scratch.push_back('\n');
      return true;
    case 'r':
      scratch.push_back('\r');
      return true;
    case 't':
      scratch.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail_here("invalid escape");
  }
  std::uint16_t n1 = 0;
  if (!parse_hex4(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    unicode::append_utf8(n1, scratch);
    return true;
  }
  for (char want : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return fail_at_end("EOF while parsing a string");
    if (text_[pos_++] != want) return fail_here("unexpected end of hex escape");
  }
  std::uint16_t n2 = 0;
  if (!parse_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  unicode::append_utf8(0x10000 + ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)), scratch);
  return true;
}

bool Reader::parse_ident(std::string_view rest) {
  std::size_t k = 0;  // bytes that agree (a word of a few bytes: no call to compare them)
  if (pos_ + rest.size() <= text_.size())
    while (k < rest.size() && text_[pos_ + k] == rest[k]) ++k;
  if (k == rest.size()) {
    pos_ += k;
    return true;
  }
  for (char want : rest) {  // where the text differs or ends
    if (pos_ >= text_.size()) return fail_at_end("EOF while parsing a value");
    if (text_[pos_++] != want) return fail_here("expected ident");
  }
  return true;
}

bool Reader::read_number(Number& out) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  const bool negative = s[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n) return fail_at_end("EOF while parsing a value");
  bool is_float = false;
  std::uint64_t v = 0;
  const auto c0 = static_cast<unsigned char>(s[pos_]);
  if (c0 == '0') {
    ++pos_;
    if (pos_ < n && is_digit(static_cast<unsigned char>(s[pos_]))) return fail_next("invalid number");
  } else if (is_digit(c0)) {
    while (pos_ < n && is_digit(static_cast<unsigned char>(s[pos_]))) {
      const auto d = static_cast<std::uint64_t>(s[pos_] - '0');
      if (v > (UINT64_MAX - d) / 10) is_float = true;
      v = v * 10 + d;
      ++pos_;
    }
  } else {
    ++pos_;
    return fail_here("invalid number");
  }
  auto digits = [&] {
    if (pos_ >= n) return fail_at_end("EOF while parsing a value");
    if (!is_digit(static_cast<unsigned char>(s[pos_]))) return fail_next("invalid number");
    while (pos_ < n && is_digit(static_cast<unsigned char>(s[pos_]))) ++pos_;
    return true;
  };
  if (pos_ < n && s[pos_] == '.') {
    ++pos_;
    is_float = true;
    if (!digits()) return false;
  }
  if (pos_ < n && (s[pos_] == 'e' || s[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    if (pos_ < n && (s[pos_] == '+' || s[pos_] == '-')) ++pos_;
    if (!digits()) return false;
  }
  if (!is_float) {
    if (!negative) {
      out = Number{Number::Kind::Unsigned, v, 0, 0};
      return true;
    }
    if (v != 0 && v <= (std::uint64_t{1} << 63)) {
      out = Number{Number::Kind::Signed, 0, static_cast<std::int64_t>(0 - v), 0};
      return true;
    }
    if (v == 0) {  // "-0" is the floating-point negative zero
      out = Number{Number::Kind::Float, 0, 0, -0.0};
      return true;
    }
  }
  const char* first = s + start;
  const char* last = s + pos_;
  double f = 0;
  auto r = std::from_chars(first, last, f);
  if (r.ec == std::errc::result_out_of_range) f = std::strtod(std::string(first, last).c_str(), nullptr);
  if (std::isinf(f)) return fail_here("number out of range");
  out = Number{Number::Kind::Float, 0, 0, f};
  return true;
}

bool Reader::describe_next(std::string& found) {
  const int c = peek();
  switch (c) {
    case -1:
      return fail_at_end("EOF while parsing a value");
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      found = "null";
      return true;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      return true;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      return true;
    case '"': {
      ++pos_;
      std::string_view v;
      if (!parse_string<true>(v, scratch_)) return false;
      found = describe_string(v);
      return true;
    }
    case '[':
      if (!skip_nested(true, nullptr)) return false;
      found = "sequence";
      return true;
    case '{':
      if (!skip_nested(true, nullptr)) return false;
      found = "map";
      return true;
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        Number num;
        if (!read_number(num)) return false;
        found = num.describe();
        return true;
      }
      return fail_next("expected value");
  }
}

bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  if (!describe_next(found)) return false;
  return fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::invalid_value(std::string_view found, std::string_view expected) {
  return fail_here(fmt::format("invalid value: {}, expected {}", found, expected));
}

bool Reader::missing_field(std::string_view key) { return fail_here(fmt::format("missing field `{}`", key)); }

bool Reader::duplicate_field(std::string_view key) {
  return fail_at(key_end_, fmt::format("duplicate field `{}`", key));
}

bool Reader::unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string list;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) list += ", ";
    list += fmt::format("`{}`", names[k]);
  }
  return fail_here(fmt::format("unknown variant `{}`, expected one of {}", name, list));
}

bool Reader::read_string_view(std::string_view& out, std::string_view expected) {
  if (peek() != '"') return invalid_type(expected);
  ++pos_;
  return parse_string<true>(out, scratch_);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  std::string_view v;
  if (!read_string_view(v, expected)) return false;
  out.assign(v);
  return true;
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  const int c = peek();
  if (c == 't') {
    ++pos_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type(expected);
}

bool Reader::read_null(std::string_view expected) {
  if (peek() != 'n') return invalid_type(expected);
  ++pos_;
  return parse_ident("ull");
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  const int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(expected);
  Number num;
  if (!read_number(num)) return false;
  switch (num.kind) {
    case Number::Kind::Unsigned:
      if (num.u > max) return invalid_value(num.describe(), expected);
      out = num.u;
      return true;
    case Number::Kind::Signed:
      return invalid_value(num.describe(), expected);
    case Number::Kind::Float:
      break;
  }
  return fail_here(fmt::format("invalid type: {}, expected {}", num.describe(), expected));
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  const int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(expected);
  Number num;
  if (!read_number(num)) return false;
  switch (num.kind) {
    case Number::Kind::Unsigned:
      if (num.u > static_cast<std::uint64_t>(max)) return invalid_value(num.describe(), expected);
      out = static_cast<std::int64_t>(num.u);
      return true;
    case Number::Kind::Signed:
      if (num.i < min || num.i > max) return invalid_value(num.describe(), expected);
      out = num.i;
      return true;
    case Number::Kind::Float:
      break;
  }
  return fail_here(fmt::format("invalid type: {}, expected {}", num.describe(), expected));
}

bool Reader::read_double(double& out, std::string_view expected) {
  const int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(expected);
  Number num;
  if (!read_number(num)) return false;
  switch (num.kind) {
    case Number::Kind::Unsigned:
      out = static_cast<double>(num.u);
      break;
    case Number::Kind::Signed:
      out = static_cast<double>(num.i);
      break;
    case Number::Kind::Float:
      out = num.f;
      break;
  }
  return true;
}

bool Reader::skip_scalar(int c) {
  switch (c) {
    case '"': {
      ++pos_;
      std::string_view v;
      return parse_string<false>(v, scratch_);
    }
    case 't':
      ++pos_;
      return parse_ident("rue");
    case 'f':
      ++pos_;
      return parse_ident("alse");
    case 'n':
      ++pos_;
      return parse_ident("ull");
    case -1:
      return fail_at_end("EOF while parsing a value");
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        Number num;
        return read_number(num);
      }
      return fail_next("expected value");
  }
}

// One value, without recursion: open_ holds the bracket of every open level.
// `repeat` (when given) receives the first key that repeats in the top-level
// object, with the end of that key.
bool Reader::skip_nested(bool counted, std::optional<std::pair<std::string, std::size_t>>* repeat) {
  open_.clear();
  std::unordered_set<std::string> keys;
  bool first = false;
  for (;;) {
    const int c = peek();
    if (c == '{' || c == '[') {
      if (depth_ >= kMaxDepth) {
        if (counted) return fail_next("recursion limit exceeded");
        skipped_too_deep_ = true;
      }
      ++depth_;
      ++pos_;
      open_.push_back(static_cast<char>(c));
      first = true;
    } else if (!skip_scalar(c)) {
      return false;
    }
    // Close the levels that end here, up to the next value.
    for (;;) {
      if (open_.empty()) return true;
      Step step = Step::Fault;
      if (open_.back() == '{') {
        std::string_view key;
        step = next_key(first, key);
        if (step == Step::Item && repeat && open_.size() == 1 && !*repeat && !keys.emplace(key).second)
          repeat->emplace(std::string(key), key_end_);
      } else {
        step = next_element(first);
      }
      if (step == Step::Fault) return false;
      if (step == Step::Item) break;
      open_.pop_back();
      first = false;
    }
  }
}

bool Reader::skip_value() { return skip_nested(false, nullptr); }

bool Reader::capture_value() {
  std::optional<std::pair<std::string, std::size_t>> repeat;
  if (skip_nested(true, &repeat)) return true;
  if (repeat) {
    fault_ = fmt::format("duplicate field `{}`", repeat->first);
    fault_end_ = repeat->second;
  }
  return false;
}

bool skip_document(std::string_view text) {
  Reader r(text);
  return r.skip_value() && r.finish();
}

bool read_request_number(Reader& r, std::optional<std::uint64_t>& id) {
  const int c = r.peek();
  if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
    Number n;
    if (!r.read_number(n)) return false;
    if (n.kind == Number::Kind::Unsigned)
      id = n.u;
    else
      id.reset();
    return true;
  }
  id.reset();
  return r.skip_value();
}

}  // namespace wevi_proto::json
