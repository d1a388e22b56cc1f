// Virtual displays: a free virtual output of the X server given a cvt mode and switched on, or,
// on a server that offers none (Xvfb), a RandR monitor beside the others.
#include <fmt/format.h>

#include <algorithm>

#include "app/desktop_host/desktop.hpp"
#include "app/desktop_host/runner.hpp"
#include "app/desktop_host/text_util.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

std::expected<std::string, std::string> LinuxDesktop::create_virtual_display(std::uint32_t width, std::uint32_t height,
                                                                             std::uint32_t refresh_hz) {
  if (list_monitors().empty())
    return std::unexpected("CAPABILITY_UNSUPPORTED: Linux desktop screen capture is inactive");
  width = std::clamp<std::uint32_t>(width, 800, 3840);
  height = std::clamp<std::uint32_t>(height, 600, 2160);
  refresh_hz = std::clamp<std::uint32_t>(refresh_hz, 30, 144);

  const auto listing = xrandr_query();
  if (!listing) return std::unexpected("VIRTUAL_DISPLAY_XRANDR_MISSING: xrandr is unavailable or host is Wayland-only");
  std::optional<std::string> anchor, output;
  for (std::string_view raw : split_lines(*listing)) {
    const std::string_view line = trim(raw);
    const auto words = split_whitespace(line);
    if (words.empty()) continue;
    if (!anchor && line.find(" connected") != std::string_view::npos) anchor = std::string(words.front());
    if (line.find(" disconnected") != std::string_view::npos && is_virtual_connector_name(words.front())) {
      output = std::string(words.front());
      break;
    }
  }
  if (!output) return add_randr_monitor({width, height});

  const std::string mode = fmt::format("Wevi_{}x{}_{}", width, height, refresh_hz);
  const CommandOutcome cvt =
      run_command(env_, {"cvt",
                         {std::to_string(width), std::to_string(height), std::to_string(refresh_hz)},
                         program_times.xrandr_change,
                         65'536,
                         std::nullopt});
  if (cvt.end == CommandOutcome::End::Exited) {                                    // its status is not looked at
    const std::string listing = wevi_proto::unicode::from_utf8_lossy(cvt.output);  // the lines point into it
    for (std::string_view raw : split_lines(listing)) {
      const auto words = split_whitespace(raw);
      if (words.empty() || !words.front().starts_with("Modeline")) continue;
      if (words.size() > 2) {
        std::vector<std::string> args{"--newmode", mode};
        args.insert(args.end(), words.begin() + 2, words.end());
        run_status("xrandr", std::move(args));  // fails when the mode exists already
      }
      break;
    }
  }
  run_status("xrandr", {"--addmode", *output, mode});
  std::vector<std::string> enable{"--output", *output, "--mode", mode};
  if (anchor) enable.insert(enable.end(), {"--right-of", *anchor});
  if (!run_status("xrandr", std::move(enable)))
    return std::unexpected(fmt::format("VIRTUAL_DISPLAY_ENABLE_FAILED: failed to enable virtual output {}", *output));
  {
    std::lock_guard lock(virtual_mutex_);
    if (std::find(virtual_outputs_.begin(), virtual_outputs_.end(), *output) == virtual_outputs_.end())
      virtual_outputs_.push_back(*output);
  }
  invalidate_monitor_cache();
  const auto monitors = list_monitors();
  const std::uint64_t id = connector_stable_id(*output);
  for (const DesktopMonitorInfo& m : monitors)
    if (m.stable_id == id) return m.id;
  return fmt::format("display-{}", monitors.empty() ? 0 : monitors.size() - 1);
}

std::expected<std::string, std::string> LinuxDesktop::add_randr_monitor(wevi_proto::DisplaySize size) {
  auto added = randr_.add_monitor(size);
  if (!added) {
    switch (added.error().kind) {
      case RandrRefusal::Kind::NoMonitors:
        return std::unexpected("VIRTUAL_DISPLAY_NO_FREE_OUTPUT: no disconnected VIRTUAL output exposed by X11 driver");
      case RandrRefusal::Kind::NoRoom:
        return std::unexpected("VIRTUAL_DISPLAY_NO_ROOM: " + added.error().text);
      case RandrRefusal::Kind::Refused:
        break;
    }
    return std::unexpected("VIRTUAL_DISPLAY_ENABLE_FAILED: " + added.error().text);
  }
  invalidate_monitor_cache();
  const std::uint64_t id = connector_stable_id(added->name);
  for (const DesktopMonitorInfo& m : list_monitors())
    if (m.stable_id == id) return m.id;
  return std::unexpected(fmt::format("VIRTUAL_DISPLAY_ENABLE_FAILED: {} is not among the monitors", added->name));
}

void LinuxDesktop::remove_virtual_display() {
  std::vector<std::string> outputs;
  {
    std::lock_guard lock(virtual_mutex_);
    outputs.swap(virtual_outputs_);
  }
  for (const std::string& o : outputs) run_status("xrandr", {"--output", o, "--off"});
  randr_.remove_monitors();
  invalidate_monitor_cache();
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
