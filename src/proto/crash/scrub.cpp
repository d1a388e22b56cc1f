#include "proto/crash/scrub.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "proto/diag/scrub.hpp"
#include "proto/diag/text.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::crash {

namespace {

constexpr std::string_view kUser = "<USER>";
constexpr std::string_view kRedacted = "<REDACTED>";
constexpr std::string_view kEmail = "<EMAIL>";
constexpr std::string_view kIpv4 = "<IPV4>";

constexpr std::array<std::string_view, 6> kHomePrefixes{"/Users/",     "/home/",    "C:\\Users\\",
                                                        "c:\\Users\\", "C:/Users/", "c:/Users/"};
constexpr std::array<std::string_view, 2> kBearerKeywords{"Bearer ", "bearer "};

// Where the run of characters from `from` ends: at the first one `stops`.
template <class Stops>
std::size_t run_end(std::string_view text, std::size_t from, Stops stops) {
  std::size_t i = from;
  while (i < text.size()) {
    const auto d = unicode::decode_at(text, i);
    if (stops(d.value)) break;
    i += d.len;
  }
  return i;
}

bool ends_user_segment(char32_t c) {
  return c == '/' || c == '\\' || c == '"' || c == '\'' || c == ':' || unicode::is_white_space(c);
}

bool ends_bearer_value(char32_t c) { return c == '"' || c == '\'' || c == ',' || unicode::is_white_space(c); }

// Each occurrence of `keyword`, left to right: the run after it, up to a stop,
// becomes `replacement`, unless it is empty or already begins with it.
template <class Stops>
std::string replace_runs_after(std::string text, std::string_view keyword, std::string_view replacement, Stops stops) {
  if (text.find(keyword) == std::string::npos) return text;
  const std::string_view in = text;
  std::string out;
  out.reserve(in.size());
  std::size_t copied = 0;
  for (std::size_t hit = in.find(keyword); hit != std::string_view::npos; hit = in.find(keyword, copied)) {
    const std::size_t begin = hit + keyword.size();
    const std::size_t end = run_end(in, begin, stops);
    const std::string_view run = in.substr(begin, end - begin);
    out.append(in.substr(copied, begin - copied));
    out.append(run.empty() || in.substr(begin).starts_with(replacement) ? run : replacement);
    copied = end;
  }
  out.append(in.substr(copied));
  return out;
}

// Four groups of one to three ASCII digits, each at most 255, between full stops.
bool is_dotted_ipv4(std::string_view host) {
  int groups = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = host.find('.', at);
    const std::string_view group = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (group.empty() || group.size() > 3) return false;
    unsigned value = 0;
    for (const char c : group) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255 || ++groups > 4) return false;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return groups == 4;
}

std::string replacing_all(std::string_view word, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t hit = word.find(what); hit != std::string_view::npos; hit = word.find(what, copied)) {
    out.append(word.substr(copied, hit - copied));
    out.append(with);
    copied = hit + what.size();
  }
  out.append(word.substr(copied));
  return out;
}

// The word with its e-mail address or IPv4 host replaced; none when it holds neither.
std::optional<std::string> scrubbed_word(std::string_view word) {
  std::size_t b = 0;
  std::size_t e = word.size();
  while (b < e && diag::is_edge_punctuation(word[b])) ++b;
  while (e > b && diag::is_edge_punctuation(word[e - 1])) --e;
  const std::string_view core = word.substr(b, e - b);
  if (core.find('@') != std::string_view::npos && diag::is_email_address(core))
    return replacing_all(word, core, kEmail);
  const std::string_view host = core.substr(0, core.find(':'));
  if (is_dotted_ipv4(host) && host != "0.0.0.0" && host != "127.0.0.1") return replacing_all(word, host, kIpv4);
  return std::nullopt;
}

bool is_word_end(char c) { return c == ' ' || c == '\n'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Line by line, word by word between single spaces: the words are the runs
// between spaces and line feeds, which all stay as they are. Only a word with
// an at sign, or a full stop after a digit, can hold an address: the search
// jumps from one such mark to the next, each word looked at once.
std::string scrub_addresses(std::string text) {
  const std::string_view in = text;
  const std::size_t npos = std::string_view::npos;
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  std::size_t next_at = in.find('@');
  std::size_t next_dot = in.find('.');
  for (std::size_t from = 0;;) {
    if (next_at != npos && next_at < from) next_at = in.find('@', from);
    while (next_dot != npos && (next_dot < from || next_dot == 0 || !is_ascii_digit(in[next_dot - 1])))
      next_dot = in.find('.', std::max(from, next_dot + 1));
    const std::size_t mark = std::min(next_at, next_dot);
    if (mark == npos) break;
    std::size_t begin = mark;
    while (begin > from && !is_word_end(in[begin - 1])) --begin;
    std::size_t end = mark;
    while (end < in.size() && !is_word_end(in[end])) ++end;
    if (auto word = scrubbed_word(in.substr(begin, end - begin))) {
      out.append(in.substr(copied, begin - copied));
      out.append(*word);
      copied = end;
      changed = true;
    }
    from = end;
  }
  if (!changed) return text;
  out.append(in.substr(copied));
  return out;
}

// The secret pass again until it changes nothing: a value it replaced can
// turn the word after an earlier marker into a value ("pin q@pin=12" first
// gives "pin q@pin=<REDACTED>", whose second word is now long enough to be
// one). Such chains are short; the rounds are bounded all the same.
std::string secret_values_settled(std::string text) {
  constexpr int kMaxRounds = 8;
  for (int round = 0; round < kMaxRounds; ++round) {
    std::string next = diag::scrub_secret_values(text);
    if (next == text) break;
    text = std::move(next);
  }
  return text;
}

}  // namespace

std::string scrub_crash_text(std::string_view text) {
  if (text.empty()) return {};
  std::string out = unicode::is_valid_utf8(text) ? std::string(text) : unicode::from_utf8_lossy(text);
  // Every bearer keyword names a secret too, and no pass brings a secret's
  // name in: text that names none skips the bearer and secret passes.
  const bool secrets = diag::may_name_a_secret(out);
  // Each home prefix holds "/home/" or "Users".
  if (out.find("/home/") != std::string::npos || out.find("Users") != std::string::npos)
    for (const auto prefix : kHomePrefixes) out = replace_runs_after(std::move(out), prefix, kUser, ends_user_segment);
  if (secrets) {
    for (const auto keyword : kBearerKeywords)
      out = replace_runs_after(std::move(out), keyword, kRedacted, ends_bearer_value);
    // The secret pass runs before the addresses too: a value it removes (with
    // an at sign in it) could otherwise leave an address behind that only a
    // second scrubbing would see. The address pass brings no name in.
    out = secret_values_settled(std::move(out));
  }
  out = scrub_addresses(std::move(out));
  if (secrets) out = secret_values_settled(std::move(out));
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t chars) {
  // A text of no more bytes than that has no more characters either.
  return text.size() <= chars ? text : diag::first_scalars(text, chars);
}

std::string scrub_and_cut(std::string_view text, std::size_t chars) {
  return std::string(first_chars(scrub_crash_text(text), chars));
}

}  // namespace wevi_proto::crash
