#include "proto/event/session_rules.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "proto/unicode/utf8.hpp"

namespace wevi_proto::event {

std::optional<std::uint16_t> TerminalNumbers::take(const std::function<bool(std::uint16_t)>& held) {
  for (std::uint32_t tries = 0; tries < 65535; ++tries) {
    const std::uint16_t n = next_;
    next_ = n == 65535 ? 1 : static_cast<std::uint16_t>(n + 1);
    if (!held(n)) return n;
  }
  return std::nullopt;
}

std::string_view attach_hydrate_mode(std::optional<std::uint64_t> known_offset, std::uint64_t current_offset,
                                     std::uint64_t oldest_kept_offset, bool resized) {
  const bool replayable = known_offset && *known_offset <= current_offset && *known_offset >= oldest_kept_offset;
  return replayable && !resized ? kHydrateDelta : kHydrateSnapshot;
}

std::string terminal_exit_reason(std::optional<std::int32_t> exit_code) {
  if (!exit_code) return "terminated";
  if (*exit_code == 0) return "exited_ok";
  return "exited_code_" + std::to_string(*exit_code);
}

std::string download_local_name(std::string_view file_name) {
  const std::size_t slash = file_name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  std::string out;
  for (std::size_t i = 0; i < last.size();) {
    const auto d = unicode::decode_at(last, i);
    const char32_t c = d.value;
    const bool control = d.valid && (c <= 0x1F || (c >= 0x7F && c <= 0x9F));
    if (control || c == '/' || c == ':' || c == '\\')
      out.push_back('_');
    else
      out.append(last.substr(i, d.len));
    i += d.len;
  }
  const auto strip = [](char ch) { return ch == ' ' || ch == '.'; };
  const auto first = std::find_if_not(out.begin(), out.end(), strip);
  const auto end = std::find_if_not(out.rbegin(), std::make_reverse_iterator(first), strip).base();
  std::string name(first, end);
  if (name.empty() || name == "." || name == "..") return "download.bin";
  return name;
}

PixelSize thumbnail_size(PixelSize region, std::uint32_t bound) {
  const bool landscape = region.width >= region.height;
  const std::uint64_t longer = landscape ? region.width : region.height;
  const std::uint64_t shorter = landscape ? region.height : region.width;
  if (longer <= bound || shorter == 0) return region;
  const auto new_shorter = std::max<std::uint64_t>(
      2, static_cast<std::uint64_t>(std::llround(static_cast<double>(shorter) * bound / static_cast<double>(longer))));
  const std::uint64_t new_longer = std::max<std::uint64_t>(2, longer * new_shorter / shorter);
  auto even = [](std::uint64_t v) { return static_cast<std::uint32_t>(v >= 4 ? v & ~std::uint64_t{1} : v); };
  return landscape ? PixelSize{even(new_longer), even(new_shorter)} : PixelSize{even(new_shorter), even(new_longer)};
}

std::optional<std::uint32_t> smaller_thumbnail_bound(std::uint32_t bound) {
  if (bound <= 320) return std::nullopt;
  return std::max<std::uint32_t>(320, bound * 3 / 4);
}

std::expected<CropRect, std::string> thumbnail_region(PixelSize frame, const std::optional<CropRect>& crop) {
  if (!crop) return CropRect{0, 0, frame.width, frame.height};
  if (crop->width == 0 || crop->height == 0)
    return std::unexpected("INVALID_ARGUMENT: crop width and height must be > 0");
  if (crop->x >= frame.width || crop->y >= frame.height)
    return std::unexpected(fmt::format("COORD_OUT_OF_BOUNDS: crop origin ({}, {}) outside monitor {}x{}", crop->x,
                                       crop->y, frame.width, frame.height));
  return CropRect{crop->x, crop->y, std::min(crop->width, frame.width - crop->x),
                  std::min(crop->height, frame.height - crop->y)};
}

}  // namespace wevi_proto::event
