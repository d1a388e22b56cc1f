// Pull reader over one JSON text (RFC 8259, UTF-8), the base of every typed
// record reader.
//
// The reader walks the text once, never builds a tree, and keeps no per-byte
// bookkeeping: line and column are computed from the byte offset only when a
// fault is reported. Every method returns false once a fault is recorded;
// the first fault stays and `error()` gives it with its position.
//
// Where a fault points (its column):
// - a byte that cannot stand where it is (syntax faults, "trailing
//   characters", "recursion limit exceeded"): that byte;
// - a fault found after a value or key was read (invalid type or value,
//   unknown variant, duplicate or missing field): the last byte read, i.e. the
//   last byte of the offending value, the closing quote of a repeated key, or
//   the closing brace of an object that lacks a field;
// - the end of the text: its last byte (column 1 for an empty line).
//
// Depth: arrays and objects read into a value nest at most 127 levels (the
// outermost one is level 1), and so does content captured to be read again.
// Values that are skipped are skipped whatever their depth: skipping keeps
// one byte per open level on the heap, never a stack frame.
//
// Where the text comes from decides two fault texts: a positional array with
// values beyond those taken gives "trailing characters" in JSON text,
// "invalid length <total>, expected <N> elements in sequence" in buffered
// content and "invalid length <total>, expected fewer elements in array" in
// the print of a parsed value.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "proto/json/error.hpp"

namespace wevi_proto::json {

// One number as the text gives it: a whole number that fits 64 bits (unsigned
// when not negative), or a floating-point value (a fraction, an exponent, "-0",
// or a whole number beyond the 64-bit ranges).
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string describe() const;  // "integer `5`", "floating point `1.5`"
};

// Whether `n` bytes at `a` and `b` agree. Member keys are a few dozen bytes:
// up to 32 they are compared with overlapping 8-byte loads, in line, since a
// call to memcmp for each member costs more than the compare.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  const auto word = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (n < 8 || n > 32) return std::memcmp(a, b, n) == 0;
  const std::size_t last = n - 8;
  bool same = word(a) == word(b) && word(a + last) == word(b + last);
  if (n > 16) same = same && word(a + 8) == word(b + 8) && word(a + last - 8) == word(b + last - 8);
  return same;
}

class Reader {
 public:
  static constexpr int kMaxDepth = 127;
  enum class Step : std::uint8_t { Item, End, Fault };
  // Text: JSON text as received. Buffered: a re-read of content that was
  // captured before the value that gives it meaning (a tagged message whose
  // data came first). Value: the print of an already parsed JSON value.
  enum class Source : std::uint8_t { Text, Buffered, Value };

  explicit Reader(std::string_view text, Source source = Source::Text) : text_(text), source_(source) {}

  // A reader over the same text that starts at `offset`, inside `depth`
  // levels of nesting, so its faults carry positions in the whole text.
  Reader nested(std::size_t offset, int depth, Source source) const {
    Reader r(text_, source);
    r.pos_ = offset;
    r.depth_ = depth;
    return r;
  }
  int depth() const { return depth_; }
  // Goes on after the value a nested reader of this text has just read.
  void continue_after(const Reader& nested) { pos_ = nested.pos_; }
  // A value skipped so far went deeper than a value read may: content read
  // ahead this way would have failed when captured.
  bool skipped_too_deep() const { return skipped_too_deep_; }

  // Skips blanks; the next byte, or -1 at the end of the text. Inline for
  // the usual case of no blank before the next token (no blank is above 0x20).
  int peek() {
    if (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c > ' ') return c;
    }
    return peek_past_blanks();
  }
  bool buffered() const { return source_ == Source::Buffered; }
  Source source() const { return source_; }
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }
  bool failed() const { return failed_; }
  JsonError error() const;

  // Containers. begin_* expect the caller to have peeked the bracket.
  bool begin_object();
  // Next member of an object: Item with `key` (valid until the next key) and
  // the colon consumed, or End with the closing brace consumed.
  Step next_key(bool& first, std::string_view& key);
  // Takes the member key `head` names when it comes next exactly as written
  // (`,"key":` as a record's writer puts it after a comma; without the comma
  // for the first member): one compare instead of reading the key. False
  // reads nothing; next_key then reads whatever comes.
  bool take_written_key(std::string_view head, bool& first) {
    if (first) head.remove_prefix(1);
    if (text_.size() - pos_ < head.size() || !same_bytes(text_.data() + pos_, head.data(), head.size())) return false;
    pos_ += head.size();
    key_end_ = pos_ - 1;  // as next_key leaves it: after the closing quote
    first = false;
    return true;
  }
  bool begin_array();
  Step next_element(bool& first);
  // Closes an array after the `taken` elements it may hold; more of them
  // fail with the text of the reader's source (see the top of this file).
  bool end_array_early(std::size_t taken);
  // Only blanks may follow the value.
  bool finish();

  // Values. `expected` names what the caller wanted when the value is of
  // another JSON type ("invalid type: <found>, expected <expected>").
  bool read_string(std::string& out, std::string_view expected = "a string");
  // Like read_string, but the view stays valid only until the next read.
  bool read_string_view(std::string_view& out, std::string_view expected = "a string");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  bool read_null(std::string_view expected);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  bool read_double(double& out, std::string_view expected);
  // Any number; the caller must have peeked '-' or a digit.
  bool read_number(Number& out);
  // Skips one value whatever its depth.
  bool skip_value();
  // Skips content that is read again once its tag is known: its depth counts
  // as for a value read. A key repeated in its top-level object is a
  // duplicate field when the content turns out malformed after it, as a
  // reader that knew the tag would have stopped at that key.
  bool capture_value();

  // Faults; each records the first fault and returns false.
  bool fail_here(std::string message);  // at the last byte read
  bool fail_next(std::string message);  // at the next byte
  bool fail_at_end(std::string message);
  bool fail_at(std::size_t end, std::string message);
  // Reads the next value to describe it, then "invalid type: ...".
  bool invalid_type(std::string_view expected);
  bool invalid_value(std::string_view found, std::string_view expected);
  bool missing_field(std::string_view key);
  // At the end of the key that was just read.
  bool duplicate_field(std::string_view key);
  bool unknown_variant(std::string_view name, std::span<const std::string_view> names);

  // One bit per byte of the 16 at `p` that ends the plain run of a string
  // body: a quote, a reverse solidus, a control byte or a byte from 0x80 up
  // (a signed compare with 0x20 catches both).
  static int special_mask16(const char* p) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))),
                     _mm_cmplt_epi8(b, _mm_set1_epi8(0x20)));
    return _mm_movemask_epi8(hit);
  }

 private:
  // The body after an opening quote when its closing quote comes within the
  // next 16 bytes before anything else ends the plain run (a key, a name):
  // one look at them, without the call; false reads nothing.
  bool plain_short_string(std::string_view& out) {
    if (pos_ + 16 > text_.size()) return false;
    const char* p = text_.data() + pos_;
    const int mask = special_mask16(p);
    if (mask == 0) return false;
    const auto len = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    if (p[len] != '"') return false;
    out = std::string_view(p, len);
    pos_ += len + 1;
    return true;
  }

  int peek_past_blanks();
  // A string body after its opening quote: a short plain one at one look,
  // anything else by parse_long_string.
  template <bool Decode>
  bool parse_string(std::string_view& out, std::string& scratch) {
    return plain_short_string(out) || parse_long_string<Decode>(out, scratch);
  }
  template <bool Decode>
  bool parse_long_string(std::string_view& out, std::string& scratch);
  bool parse_escape(std::string& scratch);
  bool parse_hex4(std::uint16_t& out);
  bool parse_ident(std::string_view rest);
  bool describe_next(std::string& found);
  bool skip_scalar(int c);
  bool skip_nested(bool counted, std::optional<std::pair<std::string, std::size_t>>* repeat);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t fault_end_ = 0;
  std::size_t key_end_ = 0;
  int depth_ = 0;
  Source source_ = Source::Text;
  bool failed_ = false;
  bool skipped_too_deep_ = false;
  std::string fault_;
  std::string scratch_;
  std::string key_scratch_;
  std::string open_;  // while skipping: '{' or '[' per open level
};

// The rest of an array after begin_array: `element()` reads each element
// (false once it has recorded a fault); true at the closing bracket.
template <class Element>
bool read_elements(Reader& r, Element element) {
  bool first = true;
  for (;;) {
    switch (r.next_element(first)) {
      case Reader::Step::End:
        return true;
      case Reader::Step::Fault:
        return false;
      case Reader::Step::Item:
        if (!element()) return false;
    }
  }
}

// The rest of an object after begin_object: `member(key)` reads each
// member's value (the key is valid until the next key); true at the closing
// brace.
template <class Member>
bool read_members(Reader& r, Member member) {
  bool first = true;
  std::string_view key;
  for (;;) {
    switch (r.next_key(first, key)) {
      case Reader::Step::End:
        return true;
      case Reader::Step::Fault:
        return false;
      case Reader::Step::Item:
        if (!member(key)) return false;
    }
  }
}

// A unit variant as a map of its name to null, {"name":null}, once the
// brace is peeked: `take_name(name)` judges the one key (false once it has
// recorded a fault).
template <class TakeName>
bool read_unit_map(Reader& r, TakeName take_name) {
  if (!r.begin_object()) return false;
  bool first = true;
  std::string_view key;
  switch (r.next_key(first, key)) {
    case Reader::Step::Fault:
      return false;
    case Reader::Step::End:
      return r.invalid_value("map", "map with a single key");
    case Reader::Step::Item:
      break;
  }
  if (!take_name(key) || !r.read_null("unit")) return false;
  switch (r.next_key(first, key)) {
    case Reader::Step::Fault:
      return false;
    case Reader::Step::End:
      return true;
    case Reader::Step::Item:
      return r.invalid_value("map", "map with a single key");
  }
  return false;
}

// The whole text is one value of JSON (for checks and pre-scans).
bool skip_document(std::string_view text);

// Reads the value of a request number member ("req_id"): a whole number
// from 0 to 2^64-1 sets `id`, any other value clears it.
bool read_request_number(Reader& r, std::optional<std::uint64_t>& id);

}  // namespace wevi_proto::json
