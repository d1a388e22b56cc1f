#include "cli/runner/host_failures.hpp"

#include <nlohmann/json.hpp>

namespace wevi_cli::runner {

namespace {

using nlohmann::json;

const json& table() {
  static const json parsed = json::parse(host_failures_json());
  return parsed;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where `code` first stands as a word of its own in `text`.
std::size_t word_at(std::string_view text, std::string_view code) {
  for (std::size_t at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
    const std::size_t end = at + code.size();
    if ((at == 0 || !is_word_char(text[at - 1])) && (end == text.size() || !is_word_char(text[end]))) return at;
  }
  return std::string_view::npos;
}

// The seconds of "<digits> 秒" (blanks allowed between).
std::optional<std::string> lockout_seconds(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9')) continue;
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::size_t unit = end;
    while (unit < text.size() && (text[unit] == ' ' || text[unit] == '\t')) ++unit;
    if (text.substr(unit).starts_with("秒")) return std::string(text.substr(i, end - i));
  }
  return std::nullopt;
}

// A detail is what a sentence cannot say for itself: a run of four or more ASCII
// letters or digits (a name, an address, a key).
bool carries_detail(std::string_view text) {
  std::size_t run = 0;
  for (const char c : text) {
    const bool alnum = is_word_char(c) && c != '_';
    run = alnum ? run + 1 : 0;
    if (run >= 4) return true;
  }
  return false;
}

std::string_view trimmed_detail(std::string_view rest) {
  while (!rest.empty() && (rest.front() == ':' || rest.front() == ' ')) rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  return rest;
}

}  // namespace

std::optional<HostFailure> host_failure_in(std::string_view text) {
  const json& codes = table().at("codes");
  const json& english = table().at("en-US");
  std::size_t first = std::string_view::npos;
  std::string code;
  for (const auto& [name, key] : codes.items()) {
    const std::size_t at = word_at(text, name);
    if (at < first) {
      first = at;
      code = name;
    }
  }
  if (code.empty()) return std::nullopt;
  std::string key = codes.at(code).get<std::string>();
  std::string sentence;
  if (code == "rate_limited") {
    const auto seconds = lockout_seconds(text);
    if (!seconds) key = "failure.rateLimitedClosed";
    sentence = english.at(key).get<std::string>();
    constexpr std::string_view kSeconds = "{seconds}";
    if (const auto at = sentence.find(kSeconds); seconds && at != std::string::npos)
      sentence.replace(at, kSeconds.size(), *seconds);
  } else {
    sentence = english.at(key).get<std::string>();
    const std::string_view detail = trimmed_detail(text.substr(first + code.size()));
    if (carries_detail(detail)) sentence += " (" + std::string(detail) + ")";
  }
  return HostFailure{std::move(code), std::move(sentence)};
}

}  // namespace wevi_cli::runner
