#include "proto/diag/scrub.hpp"

#include <array>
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

// Where a secret value lies, and whether it stands bare (JSON numbers) so
// that JSON literals can be spared.
struct SecretValue {
  std::size_t begin;
  std::size_t end;
  bool bare_json;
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
    const std::size_t begin = at + quote.size();
    return SecretValue{begin, json_string_end(text, begin, escaped), false};
  }
  if (text[at] == '{' || text[at] == '[' || text[at] == '\\') return std::nullopt;
  return SecretValue{at, run_end(text, at, ends_secret_value), true};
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
      value = SecretValue{after, run_end(text, after, ends_secret_value), false};
    } else if (after < text.size() && (text[after] == '"' || text[after] == '\\')) {
      value = json_secret_value(text, after);
    } else {
      if (const std::size_t start = secret_value_start(lower, after); start != std::string_view::npos) {
        value = SecretValue{start, run_end(text, start, ends_secret_value), false};
      }
    }
    if (!value) {
      ++at;
      continue;
    }
    const std::string_view found = text.substr(value->begin, value->end - value->begin);
    const bool literal = value->bare_json && (found == "null" || found == "true" || found == "false");
    if (!found.empty() && !found.starts_with(kRedacted) && !literal) {
      if (out.empty()) out.reserve(text.size());
      out.append(text.substr(copied, value->begin - copied));
      out.append(kRedacted);
      copied = value->end;
    }
    at = value->end;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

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

std::string scrub_secret_values(std::string_view text) {
  std::string out(text);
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
