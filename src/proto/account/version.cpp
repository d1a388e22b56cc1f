#include "proto/account/version.hpp"

#include <array>

#include "proto/unicode/utf8.hpp"

namespace wevi_proto::cloud {
namespace {

std::optional<std::uint32_t> parse_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;  // leading zeros never reach this
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<VersionQuad> parse_version_quad(std::string_view text) {
  std::string_view s = unicode::trim_white_space(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  if (const auto cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);
  s = unicode::trim_white_space(s);

  std::array<std::uint32_t, 4> fields{};
  std::size_t count = 0;
  for (;;) {
    const auto dot = s.find('.');
    if (count == fields.size()) return std::nullopt;  // a fifth part
    const auto value = parse_part(s.substr(0, dot));
    if (!value) return std::nullopt;
    fields[count++] = *value;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (count < 2) return std::nullopt;
  return VersionQuad{fields[0], fields[1], fields[2], fields[3]};
}

bool is_newer_semver(std::string_view candidate, std::string_view reference) {
  const auto a = parse_version_quad(candidate);
  const auto b = parse_version_quad(reference);
  return a && b && *a > *b;
}

}  // namespace wevi_proto::cloud
