#include "proto/cloud/substream.hpp"

#include "proto/unicode/utf8.hpp"

namespace wevi_proto::cloud {

namespace {

constexpr unsigned kMaxLane = 15;

// An unsigned 8-bit decimal number (optional '+', at least one digit) that
// is a lane number.
std::optional<unsigned> lane_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  if (value > kMaxLane) return std::nullopt;
  return value;
}

// <base><bare> -> lane 0; <base><bare>_<n> -> lane n.
std::optional<std::pair<std::string_view, std::string>> split_kind(std::string_view s, std::string_view bare,
                                                                   std::string_view kind) {
  if (s.size() > bare.size() && s.ends_with(bare))
    return std::pair{s.substr(0, s.size() - bare.size()), std::string(kind) + ":0"};
  const std::string numbered = std::string(bare) + "_";
  const std::size_t at = s.rfind(numbered);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const auto n = lane_number(s.substr(at + numbered.size()));
  if (!n) return std::nullopt;
  return std::pair{s.substr(0, at), std::string(kind) + ":" + std::to_string(*n)};
}

}  // namespace

std::pair<std::string_view, std::optional<std::string>> split_relay_substream_sid(std::string_view sid) {
  const std::string_view s = unicode::trim_white_space(sid);
  for (const auto& [bare, kind] : {std::pair<std::string_view, std::string_view>{"__media", "media"},
                                   std::pair<std::string_view, std::string_view>{"__raw", "raw"}}) {
    if (auto split = split_kind(s, bare, kind)) return {split->first, std::move(split->second)};
  }
  return {s, std::nullopt};
}

}  // namespace wevi_proto::cloud
