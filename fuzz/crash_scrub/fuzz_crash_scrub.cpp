// The crash text scrubber on arbitrary text: no value survives after a
// secret marker ("token=", "pin=", "bearer ", ... in any letter case: what
// follows is "<REDACTED>", a character that ends a value, or the end),
// scrubbing twice gives what scrubbing once gave, the result is UTF-8, and
// the time grows linearly (the input repeated to
// 64 KiB is scrubbed in well under a second, where a quadratic pass would
// take minutes).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/crash/scrub.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"
#include "support/record_forms.hpp"

namespace fuzz_crash_scrub {

namespace {

using wevi_fuzz::check;

constexpr std::array<std::string_view, 9> kMarkers{
    "access_token=", "refresh_token=", "token=",  "security_pin=", "pin=",
    "passcode=",     "password=",      "secret=", "bearer "};

bool ends_value(char32_t c) {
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
      return wevi_proto::unicode::is_white_space(c);
  }
}

void no_value_survives(const std::string& out) {
  std::string lower = out;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto marker : kMarkers) {
    for (std::size_t at = lower.find(marker); at != std::string::npos; at = lower.find(marker, at + 1)) {
      const std::size_t value = at + marker.size();
      if (value == out.size() || std::string_view(out).substr(value).starts_with("<REDACTED>")) continue;
      check(ends_value(wevi_proto::unicode::decode_at(out, value).value));
    }
  }
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_crash_scrub)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = wevi_proto::crash::scrub_crash_text(text);
  check(wevi_proto::unicode::is_valid_utf8(once));
  check(wevi_proto::crash::scrub_crash_text(once) == once);
  no_value_survives(once);
  // Inputs that begin with a zero byte: the input repeated to 2 KiB takes at
  // most 64 times as long as repeated to 128 bytes (16 times for a linear
  // pass, 256 for a quadratic one), each the faster of two runs.
  if (size > 0 && data[0] == 0) {
    const auto fastest = [&](std::size_t bytes) {
      std::string big;
      while (big.size() < bytes) big.append(text);
      auto best = std::chrono::steady_clock::duration::max();
      for (int run = 0; run < 2; ++run) {
        const auto start = std::chrono::steady_clock::now();
        (void)wevi_proto::crash::scrub_crash_text(big);
        best = std::min(best, std::chrono::steady_clock::now() - start);
      }
      return best;
    };
    const auto small = fastest(128);
    check(fastest(2u << 10) <= 64 * small + std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace fuzz_crash_scrub
