// Version texts of the update path: the one parser every version comparison
// goes through (release and update checks, the UI bundle's staging and
// compatibility rule, the runtime version registry), and the strict
// "newer than" built on it.
//
// Pure functions, safe on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wevi_proto::cloud {

// major.minor.patch.build; compares field by field in that order, each as an
// unsigned number (1.10 is newer than 1.9).
struct VersionQuad {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::uint32_t build = 0;
  friend auto operator<=>(const VersionQuad&, const VersionQuad&) = default;
};

// Reads "v1.2", " V1.2.3.4 ", "1.2.3-rc.1", "1.2.3+build.7":
//   1. Unicode White_Space trimmed from both ends;
//   2. every leading 'v' or 'V' removed;
//   3. the text cut at its first '-' or '+' (pre-release and build metadata
//      are ignored), then trimmed again;
//   4. split at '.': two to four parts, a missing patch or build is 0;
//   5. each part one or more ASCII digits (leading zeros allowed) with a
//      value of at most 4294967295.
// Anything else ("", "1", "1..2", "1.2.", "1.2.3.4.5", "1 .2", "1.2.x",
// "4294967296.0") has no quad.
std::optional<VersionQuad> parse_version_quad(std::string_view text);

// True when both texts parse and the candidate's quad is strictly greater
// than the reference's; false for equal quads and when either does not parse.
bool is_newer_semver(std::string_view candidate, std::string_view reference);

}  // namespace wevi_proto::cloud
