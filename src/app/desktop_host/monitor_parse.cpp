#include "app/desktop_host/monitor_parse.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/desktop_host/text_util.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

namespace {

using wevi_proto::DisplaySize;

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint32_t clamp_refresh(double hz) { return static_cast<std::uint32_t>(std::clamp(std::round(hz), 30.0, 144.0)); }

// "WxH+X+Y" (each size may carry "/mm" as in the verbose listing); width >= 160, height >= 120.
struct Geometry {
  std::uint32_t width, height;
  std::int32_t x, y;
};
std::optional<Geometry> parse_geometry(std::string_view word) {
  const std::size_t cross = word.find('x');
  if (cross == std::string_view::npos) return std::nullopt;
  auto cut_slash = [](std::string_view s) { return s.substr(0, s.find('/')); };
  const auto width = parse_u32(cut_slash(word.substr(0, cross)));
  const std::string_view after = word.substr(cross + 1);
  const std::size_t sign = after.find_first_of("+-");
  if (sign == std::string_view::npos) return std::nullopt;
  const auto height = parse_u32(cut_slash(after.substr(0, sign)));
  const std::string_view offsets = after.substr(sign);
  const std::size_t second = offsets.find_first_of("+-", 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto x = parse_i32(offsets.substr(0, second));
  const auto y = parse_i32(offsets.substr(second));
  if (!width || !height || !x || !y || *width < 160 || *height < 120) return std::nullopt;
  return Geometry{*width, *height, *x, *y};
}

// The current rate of a mode line that carries the "*" mark, or nothing (see the walk below).
std::optional<double> current_rate(std::string_view mode_line) {
  const auto words = split_whitespace(mode_line);
  std::optional<double> last;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w.front() == '*') {
      if (last && *last >= 15) return last;
      continue;
    }
    if (const std::size_t star = w.find('*'); star != std::string_view::npos) {
      if (const auto v = parse_f64(w.substr(0, star)); v && *v >= 15) return v;
      continue;
    }
    std::string_view stripped = w;
    while (!stripped.empty() && (stripped.back() == '*' || stripped.back() == '+')) stripped.remove_suffix(1);
    if (const auto v = parse_f64(stripped)) last = v;
  }
  return std::nullopt;
}

struct RawOutput {
  std::string connector;
  Geometry geometry{};
  std::uint32_t refresh_hz = 60;
  bool is_primary = false;
  bool is_virtual = false;
};

DesktopMonitorInfo to_monitor(std::size_t position, const std::string& connector, std::uint32_t width,
                              std::uint32_t height, std::int32_t x, std::int32_t y, std::uint32_t refresh_hz,
                              bool is_primary, bool is_virtual) {
  DesktopMonitorInfo m;
  m.id = fmt::format("display-{}", position);
  m.name = monitor_name(position, connector, is_primary, is_virtual);
  m.stable_id = connector_stable_id(connector);
  m.width = width;
  m.height = height;
  m.x = x;
  m.y = y;
  m.refresh_hz = std::clamp<std::uint32_t>(refresh_hz, 30, 144);
  m.is_primary = is_primary;
  m.is_virtual = is_virtual;
  return m;
}

}  // namespace

std::uint64_t connector_stable_id(std::string_view connector) {
  std::uint64_t h = kFnvOffset;
  for (unsigned char c : connector) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h == 0 ? 1 : h;
}

bool is_virtual_connector_name(std::string_view connector) {
  const std::string upper = ascii_upper(trim(connector));
  for (std::string_view prefix : {"VIRTUAL", "DUMMY", "HEADLESS", "VKMS"})
    if (upper.starts_with(prefix)) return true;
  return false;
}

std::optional<std::string> extract_connector_from_monitor_name(std::string_view name) {
  constexpr std::string_view kDot = "\u00b7";
  const std::size_t first = name.find(kDot);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view part = name.substr(first + kDot.size());
  part = part.substr(0, part.find(kDot));
  const auto words = split_whitespace(trim(part));
  if (words.empty()) return std::nullopt;
  const std::string_view word = trim(words.front());
  if (word.empty() || ascii_iequals(word, "x11") || ascii_iequals(word, "wayland")) return std::nullopt;
  return std::string(word);
}

std::string monitor_name(std::size_t position, std::string_view connector, bool is_primary, bool is_virtual) {
  return fmt::format("Display {} \u00b7 {}{}", position + 1, connector,
                     is_virtual ? " (Virtual)" : (is_primary ? " (Primary)" : ""));
}

std::vector<DesktopMonitorInfo> parse_xrandr_monitors(std::string_view listing) {
  std::vector<RawOutput> outputs;
  std::optional<RawOutput> current;
  for (std::string_view line : split_lines(listing)) {
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!current) continue;
      const std::string_view mode = trim(line);
      if (mode.find('*') == std::string_view::npos) continue;
      if (mode.starts_with("Wevi_")) current->is_virtual = true;
      if (const auto rate = current_rate(mode)) current->refresh_hz = clamp_refresh(*rate);
      continue;
    }
    if (current) outputs.push_back(std::move(*current));
    current.reset();
    if (line.find(" connected") == std::string_view::npos) continue;
    const auto words = split_whitespace(line);
    if (words.size() < 2 || words[1] != "connected") continue;
    RawOutput raw;
    raw.connector = std::string(words[0]);
    bool has_geometry = false;
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (words[i].front() == '(') break;
      if (words[i] == "primary") {
        raw.is_primary = true;
      } else if (!has_geometry) {
        if (const auto g = parse_geometry(words[i])) {
          raw.geometry = *g;
          has_geometry = true;
        }
      }
    }
    if (!has_geometry) continue;  // on, but without an active mode
    raw.is_virtual = is_virtual_connector_name(raw.connector);
    current = std::move(raw);
  }
  if (current) outputs.push_back(std::move(*current));

  std::stable_sort(outputs.begin(), outputs.end(), [](const RawOutput& a, const RawOutput& b) {
    if (a.is_primary != b.is_primary) return a.is_primary;
    if (a.geometry.x != b.geometry.x) return a.geometry.x < b.geometry.x;
    if (a.geometry.y != b.geometry.y) return a.geometry.y < b.geometry.y;
    return a.connector < b.connector;
  });
  // Exactly one primary: the first after sorting.
  for (std::size_t i = 0; i < outputs.size(); ++i) outputs[i].is_primary = i == 0;
  std::vector<DesktopMonitorInfo> monitors;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const RawOutput& o = outputs[i];
    monitors.push_back(to_monitor(i, o.connector, o.geometry.width, o.geometry.height, o.geometry.x, o.geometry.y,
                                  o.refresh_hz, o.is_primary, o.is_virtual));
  }
  return monitors;
}

std::vector<XrandrOutputModes> parse_xrandr_output_modes(std::string_view listing) {
  std::vector<XrandrOutputModes> entries;
  std::optional<XrandrOutputModes> current;
  for (std::string_view line : split_lines(listing)) {
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!current) continue;
      const auto words = split_whitespace(line);
      if (words.empty()) continue;
      const std::string_view first = trim(words.front());
      const std::size_t cross = first.find('x');
      if (cross == std::string_view::npos) continue;
      const auto w = parse_u32(first.substr(0, cross));
      const auto h = parse_u32(first.substr(cross + 1));
      if (!w || !h) continue;
      const DisplaySize size{*w, *h};
      if (line.find('*') != std::string_view::npos) current->current = size;
      if (size.width >= 800 && size.height >= 600 &&
          std::find(current->modes.begin(), current->modes.end(), size) == current->modes.end())
        current->modes.push_back(size);
      continue;
    }
    if (current) entries.push_back(std::move(*current));
    current.reset();
    if (line.find(" connected") == std::string_view::npos) continue;
    const auto words = split_whitespace(line);
    if (words.empty()) continue;
    current = XrandrOutputModes{std::string(words.front()), {}, {}, line.find(" primary ") != std::string_view::npos};
  }
  if (current) entries.push_back(std::move(*current));
  return entries;
}

std::optional<DrmMode> parse_drm_modes(std::string_view modes_file) {
  for (std::string_view raw : split_lines(modes_file)) {
    const std::string_view line = trim(raw);
    const std::size_t cross = line.find('x');
    if (cross == std::string_view::npos) continue;
    const auto width = parse_u32(line.substr(0, cross));
    std::string_view rest = line.substr(cross + 1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    const auto height = parse_u32(rest.substr(0, digits));
    if (!width || !height || *width < 320 || *height < 240) continue;
    std::string_view suffix = rest.substr(digits);
    while (!suffix.empty() &&
           (suffix.front() == 'p' || suffix.front() == 'i' || suffix.front() == '@' || suffix.front() == '_'))
      suffix.remove_prefix(1);
    DrmMode mode{*width, *height, 60};
    if (const auto hz = parse_f64(suffix)) mode.refresh_hz = clamp_refresh(*hz);
    return mode;
  }
  return std::nullopt;
}

std::vector<DesktopMonitorInfo> laid_out_drm_monitors(std::vector<DrmConnector> connectors) {
  auto internal = [](const DrmConnector& c) {
    return c.connector.starts_with("eDP") || c.connector.starts_with("DSI");
  };
  std::stable_sort(connectors.begin(), connectors.end(), [&](const DrmConnector& a, const DrmConnector& b) {
    if (internal(a) != internal(b)) return internal(a);
    return a.connector < b.connector;
  });
  std::vector<DesktopMonitorInfo> monitors;
  std::int64_t x = 0;
  for (std::size_t i = 0; i < connectors.size(); ++i) {
    const DrmConnector& c = connectors[i];
    monitors.push_back(to_monitor(i, c.connector, c.mode.width, c.mode.height, static_cast<std::int32_t>(x), 0,
                                  c.mode.refresh_hz, i == 0, is_virtual_connector_name(c.connector)));
    x = std::clamp<std::int64_t>(x + c.mode.width, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max());
  }
  return monitors;
}

std::uint64_t topology_fingerprint(const std::vector<DesktopMonitorInfo>& monitors) {
  std::uint64_t h = kFnvOffset ^ monitors.size();
  auto mix = [&](std::uint64_t v) {
    h ^= v;
    h *= kFnvPrime;
  };
  for (const DesktopMonitorInfo& m : monitors) {
    mix(m.stable_id);
    mix((std::uint64_t{m.width} << 32) | m.height);
    mix((std::uint64_t{static_cast<std::uint32_t>(m.x)} << 32) | static_cast<std::uint32_t>(m.y));
    mix(std::uint64_t{m.refresh_hz} | (std::uint64_t{m.is_primary} << 16) | (std::uint64_t{m.is_virtual} << 17));
  }
  return h == 0 ? 1 : h;
}

double mode_score(DisplaySize mode, DisplaySize request) {
  const double w = std::max<double>(mode.width, 320), h = std::max<double>(mode.height, 240);
  const double tw = std::max<double>(request.width, 320), th = std::max<double>(request.height, 240);
  const double penalty = (w < 0.92 * tw || h < 0.92 * th) ? 0.08 : 0.0;
  return 4 * std::abs(std::log(w / h) - std::log(tw / th)) +
         0.5 * (std::abs(std::log(w / tw)) + std::abs(std::log(h / th))) + penalty;
}

DisplaySize choose_mode(const std::vector<DisplaySize>& modes, DisplaySize request) {
  if (modes.empty() || std::find(modes.begin(), modes.end(), request) != modes.end()) return request;
  if (modes.size() == 1) return modes.front();
  DisplaySize best = modes.front();
  double best_score = mode_score(best, request);
  for (std::size_t i = 1; i < modes.size(); ++i) {
    const double s = mode_score(modes[i], request);
    if (s < best_score) {
      best = modes[i];
      best_score = s;
    }
  }
  return best;
}

std::optional<bool> parse_loginctl_locked_hint(std::string_view text) {
  constexpr std::string_view kKey = "LockedHint=";
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    if (line.size() > 10 && line.starts_with(kKey)) line = trim(line.substr(kKey.size()));
    if (ascii_iequals(line, "yes") || ascii_iequals(line, "true")) return true;
    if (ascii_iequals(line, "no") || ascii_iequals(line, "false")) return false;
  }
  return std::nullopt;
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform

namespace wevi_zivara_app_lib::desktop_host::platform {

std::optional<wevi_proto::DisplaySize> parse_ppm_p6_size(std::string_view image) {
  if (!image.starts_with("P6")) return std::nullopt;
  std::size_t at = 2;
  auto next_number = [&]() -> std::optional<std::uint32_t> {
    while (at < image.size()) {
      const char c = image[at];
      if (c == '#') {
        while (at < image.size() && image[at] != '\n') ++at;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++at;
      } else {
        break;
      }
    }
    const std::size_t start = at;
    while (at < image.size() && image[at] >= '0' && image[at] <= '9') ++at;
    if (at == start || at - start > 9) return std::nullopt;
    return parse_u32(image.substr(start, at - start));
  };
  const auto width = next_number();
  const auto height = next_number();
  const auto maxval = next_number();
  if (!width || !height || !maxval || *width == 0 || *height == 0 || *maxval == 0 || *maxval > 65535 ||
      at >= image.size())
    return std::nullopt;
  ++at;  // the single white-space byte before the pixels
  const std::uint64_t needed = std::uint64_t{*width} * *height * (*maxval < 256 ? 3 : 6);
  if (image.size() - at < needed) return std::nullopt;
  return wevi_proto::DisplaySize{*width, *height};
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
