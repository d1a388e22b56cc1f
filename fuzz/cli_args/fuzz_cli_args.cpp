// Argument lists into the command-line grammar: the input's bytes split at each NUL into
// words (the process arguments after the program name). No crash; one record or one
// non-empty message; the same result for the same words; and no message of the sign-in
// words quotes an enrolment token.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/cli.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_cli_args {

namespace args = wevi_cli::args;

namespace {

bool looks_like_token(std::string_view word) {
  if (!word.starts_with(args::kEnrollTokenPrefix) || word.size() == args::kEnrollTokenPrefix.size()) return false;
  return std::ranges::all_of(word.substr(args::kEnrollTokenPrefix.size()), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool mentions_nan(const std::vector<std::string_view>& words) {
  return std::ranges::any_of(words,
                             [](std::string_view w) { return args::ascii_lower(w).find("nan") != std::string::npos; });
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_cli_args)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> words;
  for (std::size_t start = 0; start <= text.size() && words.size() < 64;) {
    const auto end = std::min(text.find('\0', start), text.size());
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (size == 0) words.clear();
  const auto first = args::parse_cli_args(words);
  const auto second = args::parse_cli_args(words);
  if (first.has_value() != second.has_value()) std::abort();
  if (!first) {
    if (first.error().empty() || first.error() != second.error()) std::abort();
    const bool auth_word = !words.empty() && (words[0] == "login" || words[0] == "bind" || words[0] == "enroll" ||
                                              words[0] == "auth" || words[0] == "logout");
    // A token may show only inside a quoted word that does not begin like one.
    const auto carried = [&](std::string_view token) {
      return std::ranges::any_of(words, [&](std::string_view w) {
        return !w.starts_with(args::kEnrollTokenPrefix) && w.find(token) != std::string_view::npos;
      });
    };
    if (auth_word)
      for (const auto w : words)
        if (looks_like_token(w) && first.error().find(w) != std::string::npos && !carried(w)) std::abort();
    return 0;
  }
  // A NaN coordinate is the one value that differs from itself.
  if (!(*first == *second) && !mentions_nan(words)) std::abort();
  return 0;
}

}  // namespace fuzz_cli_args
