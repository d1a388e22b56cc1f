#include "proto/diag/scrub.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "proto/diag/text.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::diag {

namespace {

constexpr std::string_view kUser = "<USER>";
constexpr std::string_view kRedacted = "<REDACTED>";
constexpr std::string_view kEmail = "<EMAIL>";

constexpr std::array<std::string_view, 6> kHomePrefixes{"/Users/",     "/home/",    "C:\\Users\\",
                                                        "c:\\Users\\", "C:/Users/", "c:/Users/"};

// Markers ending in "=" also match as a JSON key: the name before the "=".
// Each name holds a word of may_name_a_secret.
constexpr std::array<std::string_view, 10> kSecretKeys{
    "Bearer ",       "bearer ", "access_token=", "refresh_token=", "token=",
    "security_pin=", "pin=",    "passcode=",     "password=",      "secret="};

template <class IsStop>
std::size_t run_end(std::string_view text, std::size_t from, IsStop is_stop) {
  std::size_t i = from;
  while (i < text.size()) {
    const auto d = decode_utf8_at(text, i);
    if (is_stop(d.value)) break;
    i += d.len;
  }
  return i;
}

bool ends_user_segment(char32_t c) {
  return c == '/' || c == '\\' || c == '"' || c == '\'' || c == ',' || c == ':' || unicode::is_white_space(c);
}

bool ends_secret_value(char32_t c) {
  switch (c) {
    case '"':
    case '&':
    case '\'':
    case ')':
    case ',':
    case ';':
    case ']':
    case '}':
      return true;
    default:
      return unicode::is_white_space(c);
  }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII letters lower-cased; every other byte, and so every byte position,
// stays as it was.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string replace_line_breaks(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string scrub_home_prefix(std::string_view text, std::string_view prefix) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t hit = text.find(prefix); hit != std::string_view::npos; hit = text.find(prefix, copied)) {
    const std::size_t seg_begin = hit + prefix.size();
    const std::size_t seg_end = run_end(text, seg_begin, ends_user_segment);
    const std::string_view segment = text.substr(seg_begin, seg_end - seg_begin);
    out.append(text.substr(copied, seg_begin - copied));
    out.append(segment.empty() || segment.starts_with(kUser) ? segment : kUser);
    copied = seg_end;
  }
  out.append(text.substr(copied));
  return out;
}

// Where a secret value begins and how its end is found: a run up to a
// character that ends values (bare JSON values too, whose literals are
// spared), or a JSON string (plain or inside escaped JSON).
struct SecretValue {
  enum class Form : std::uint8_t { Run, BareJson, JsonString, EscapedJsonString };
  std::size_t begin;
  Form form;
};

// The closing quote of a JSON string whose content starts at `from`: in plain
// JSON a quote not escaped by an odd run of backslashes; inside an escaped
// JSON text (\"key\":\"value\") the sequence \" itself.
std::size_t json_string_end(std::string_view text, std::size_t from, bool escaped) {
  std::size_t backslashes = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++backslashes;
      continue;
    }
    if (text[i] == '"') {
      if (escaped && backslashes == 1) return i - 1;
      if (!escaped && backslashes % 2 == 0) return i;
    }
    backslashes = 0;
  }
  return text.size();
}

// A JSON member "name": value (or \"name\": value) whose key ends at `at`.
std::optional<SecretValue> json_secret_value(std::string_view text, std::size_t at) {
  bool escaped = false;
  if (at < text.size() && text[at] == '\\') {
    escaped = true;
    ++at;
  }
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  ++at;
  auto skip_blanks = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  };
  skip_blanks();
  if (at >= text.size() || text[at] != ':') return std::nullopt;
  ++at;
  skip_blanks();
  if (at >= text.size()) return std::nullopt;
  const std::string_view quote = escaped ? "\\\"" : "\"";
  if (text.substr(at).starts_with(quote)) {
    return SecretValue{at + quote.size(),
                       escaped ? SecretValue::Form::EscapedJsonString : SecretValue::Form::JsonString};
  }
  if (text[at] == '{' || text[at] == '[' || text[at] == '\\') return std::nullopt;
  return SecretValue{at, SecretValue::Form::BareJson};
}

std::size_t value_end(std::string_view text, const SecretValue& v) {
  switch (v.form) {
    case SecretValue::Form::JsonString:
      return json_string_end(text, v.begin, false);
    case SecretValue::Form::EscapedJsonString:
      return json_string_end(text, v.begin, true);
    default:
      return run_end(text, v.begin, ends_secret_value);
  }
}

// Whether the value is to stay (empty, already redacted, a JSON literal),
// told from its first characters only, so that a walk over the occurrences
// of a marker stays linear; where the walk goes on then.
std::optional<std::size_t> kept_value(std::string_view text, const SecretValue& v) {
  const std::string_view rest = text.substr(v.begin);
  if (rest.starts_with(kRedacted)) return v.begin + kRedacted.size();
  const bool run = v.form == SecretValue::Form::Run || v.form == SecretValue::Form::BareJson;
  const bool empty = run ? rest.empty() || ends_secret_value(decode_utf8_at(text, v.begin).value)
                         : json_string_end(text.substr(0, std::min(text.size(), v.begin + 2)), v.begin,
                                           v.form == SecretValue::Form::EscapedJsonString) == v.begin;
  if (empty) return v.begin;
  if (v.form == SecretValue::Form::BareJson) {
    for (const std::string_view literal : {"null", "true", "false"}) {
      const std::size_t after = v.begin + literal.size();
      if (rest.starts_with(literal) && (after == text.size() || ends_secret_value(decode_utf8_at(text, after).value)))
        return after;
    }
  }
  return std::nullopt;
}

// `lower` is `text` lower-cased; occurrences are found there so that markers
// match in any letter case. Returns nothing when no value was replaced.
std::optional<std::string> scrub_secret_key(std::string_view text, std::string_view lower, std::string_view key) {
  const bool has_json_form = key.ends_with('=');
  const std::string lower_key = ascii_lowercase(has_json_form ? key.substr(0, key.size() - 1) : key);
  const std::string_view name = lower_key;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = lower.find(name); at != std::string_view::npos; at = lower.find(name, at)) {
    const std::size_t after = at + name.size();
    std::optional<SecretValue> value;
    if (!has_json_form) {
      value = SecretValue{after, SecretValue::Form::Run};
    } else if (after < text.size() && (text[after] == '"' || text[after] == '\\')) {
      value = json_secret_value(text, after);
    } else {
      if (const std::size_t start = secret_value_start(lower, after); start != std::string_view::npos) {
        value = SecretValue{start, SecretValue::Form::Run};
      }
    }
    if (!value) {
      ++at;
      continue;
    }
    if (const auto next = kept_value(text, *value)) {
      at = *next;
      continue;
    }
    const std::size_t end = value_end(text, *value);
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(copied, value->begin - copied));
    out.append(kRedacted);
    copied = end;
    at = end;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

void append_word_masking_email(std::string& out, std::string_view word) {
  std::size_t b = 0;
  std::size_t e = word.size();
  while (b < e && is_edge_punctuation(word[b])) ++b;
  while (e > b && is_edge_punctuation(word[e - 1])) --e;
  const std::string_view core = word.substr(b, e - b);
  std::string_view candidate = core;
  if (const std::size_t eq = core.rfind('='); eq != std::string_view::npos) {
    const std::string_view tail = core.substr(eq + 1);
    if (tail.find('@') != std::string_view::npos) candidate = tail;
  }
  if (!is_email_address(candidate)) {
    out.append(word);
    return;
  }
  // The candidate holds exactly one at sign, so every occurrence lines up
  // with an at sign of the word; checking only there keeps this linear.
  const std::size_t offset = candidate.find('@');
  std::size_t copied = 0;
  for (std::size_t at = word.find('@'); at != std::string_view::npos; at = word.find('@', at + 1)) {
    if (at < copied + offset) continue;
    const std::size_t start = at - offset;
    if (word.compare(start, candidate.size(), candidate) != 0) continue;
    out.append(word.substr(copied, start - copied));
    out.append(kEmail);
    copied = start + candidate.size();
  }
  out.append(word.substr(copied));
}

template <class AppendWord>
std::string map_space_separated(std::string_view text, AppendWord append_word) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    append_word(out, text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) break;
    out.push_back(' ');
    start = space + 1;
  }
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool blocks_address(char c) { return c == '.' || is_ascii_digit(c) || is_ascii_letter(c); }

// Reads one group of one to three digits worth at most 255 at `at`; returns
// its end, or npos.
std::size_t read_octet(std::string_view text, std::size_t at) {
  std::size_t end = at;
  unsigned value = 0;
  while (end < text.size() && end - at < 3 && is_ascii_digit(text[end])) {
    value = value * 10 + static_cast<unsigned>(text[end] - '0');
    ++end;
  }
  if (end == at || value > 255) return std::string_view::npos;
  return end;
}

void append_masking_ipv4(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i]) || (i > 0 && blocks_address(text[i - 1]))) {
      out.push_back(text[i++]);
      continue;
    }
    std::array<std::size_t, 4> group_end{};
    std::size_t at = i;
    bool ok = true;
    for (std::size_t g = 0; g < 4 && ok; ++g) {
      if (g > 0) {
        ok = at < text.size() && text[at] == '.';
        ++at;
        if (!ok) break;
      }
      at = read_octet(text, at);
      ok = at != std::string_view::npos;
      if (ok) group_end[g] = at;
    }
    if (!ok || (at < text.size() && blocks_address(text[at]))) {
      out.push_back(text[i++]);
      continue;
    }
    const std::string_view address = text.substr(i, at - i);
    if (address == "0.0.0.0" || address == "127.0.0.1") {
      out.append(address);
    } else {
      out.append(text.substr(i, group_end[1] - i));
      out.append(".*.*");
    }
    i = at;
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool is_edge_punctuation(char c) {
  switch (c) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ';':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

bool is_email_address(std::string_view candidate) {
  const std::size_t at = candidate.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  const std::string_view domain = candidate.substr(at + 1);
  return domain.find('@') == std::string_view::npos && domain.find('.') != std::string_view::npos &&
         !domain.starts_with('.');
}

std::size_t secret_value_start(std::string_view lower, std::size_t after) {
  std::size_t at = after;
  if (at < lower.size() && (lower[at] == '"' || lower[at] == '\'')) ++at;
  const std::size_t blanks_from = at;
  while (at < lower.size() && is_blank(lower[at])) ++at;
  std::size_t sep = 0;
  if (at < lower.size() && (lower[at] == ':' || lower[at] == '=')) {
    sep = 1;
  } else if (lower.substr(at, 3) == "%3d") {
    sep = 3;
  }
  if (sep != 0) {
    // Blanks after a colon belong to the separator ("pin: 1234"); after "=" the value
    // starts at once, so "token= x" has an empty value.
    if (lower[at] == ':') {
      ++at;
      while (at < lower.size() && is_blank(lower[at])) ++at;
      return at;
    }
    return at + sep;
  }
  // One blank, then a word that looks like a value.
  if (blanks_from != after || at != after + 1 || lower[after] != ' ') return std::string_view::npos;
  constexpr std::size_t kLongWord = 16;
  std::size_t len = 0;
  for (std::size_t i = at; i < lower.size() && len < kLongWord; ++i, ++len) {
    const char c = lower[i];
    if (is_blank(c) || c == ',' || c == ';' || c == '"' || c == '\'') break;
    if (c >= '0' && c <= '9') return at;
  }
  return len >= kLongWord ? at : std::string_view::npos;
}

bool may_name_a_secret(std::string_view text) {
  // Each word begins with one of five letter pairs. Letters are folded with
  // c | 0x20, which maps no other byte onto a letter; sixteen positions are
  // tested a step, and only where a pair begins is a word compared.
  constexpr std::array<std::string_view, 5> kWords{"bearer ", "token", "pin", "pass", "secret"};
  auto word_at = [&](std::size_t i) {
    for (const auto word : kWords) {
      if (text.size() - i < word.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < word.size() && same; ++k) same = ascii_lower(text[i + k]) == word[k];
      if (same) return true;
    }
    return false;
  };
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  const __m128i fold = _mm_set1_epi8(0x20);
  auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  for (; i + 17 <= n; i += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), fold);
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1)), fold);
    const __m128i e_after = is(b, 'e');
    __m128i starts = _mm_and_si128(_mm_or_si128(is(a, 'b'), is(a, 's')), e_after);
    starts = _mm_or_si128(starts, _mm_and_si128(is(a, 't'), is(b, 'o')));
    starts = _mm_or_si128(starts, _mm_and_si128(is(a, 'p'), _mm_or_si128(is(b, 'i'), is(b, 'a'))));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(starts)); mask != 0; mask &= mask - 1)
      if (word_at(i + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
  }
  for (; i + 1 < n; ++i)
    if (word_at(i)) return true;
  return false;
}

std::string scrub_secret_values(std::string_view text) {
  std::string out(text);
  if (!may_name_a_secret(text)) return out;
  std::string lower = ascii_lowercase(out);
  for (const auto key : kSecretKeys) {
    if (auto scrubbed = scrub_secret_key(out, lower, key)) {
      out = std::move(*scrubbed);
      lower = ascii_lowercase(out);
    }
  }
  return out;
}

std::string scrub_diagnostic_local_text(std::string_view text) {
  std::string out = replace_line_breaks(text);
  for (const auto prefix : kHomePrefixes) {
    if (out.find(prefix) != std::string::npos) out = scrub_home_prefix(out, prefix);
  }
  out = scrub_secret_values(out);
  if (out.find('@') == std::string::npos) return out;
  return map_space_separated(out, append_word_masking_email);
}

std::string scrub_diagnostic_upload_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    append_masking_ipv4(out, scrub_diagnostic_local_text(text.substr(start, end - start)));
    if (newline == std::string_view::npos) break;
    out.push_back('\n');
    start = newline + 1;
  }
  return out;
}

}  // namespace wevi_proto::diag
