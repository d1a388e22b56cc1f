// Monitors (xrandr, the X11 screen, DRM connectors, a Wayland screenshot), their cache and
// topology counter, and switching and restoring display modes.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "app/desktop_host/desktop.hpp"
#include "app/desktop_host/runner.hpp"
#include "app/desktop_host/text_util.hpp"
#include "app/desktop_host/x11_lib.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

namespace {

using wevi_proto::DisplaySize;

std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  const auto text = wevi_zivara::vault::read_whole_text(p);
  if (!text) return std::nullopt;
  return wevi_proto::unicode::from_utf8_lossy(*text);
}

std::vector<DesktopMonitorInfo> drm_monitors(const std::filesystem::path& drm_dir) {
  std::vector<DrmConnector> connectors;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(drm_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = wevi_proto::unicode::from_utf8_lossy(it->path().filename().string());
    const std::size_t dash = name.find('-');
    if (!name.starts_with("card") || dash == std::string::npos) continue;
    const auto status = read_text_file(it->path() / "status");
    const auto modes = read_text_file(it->path() / "modes");
    if (!status || !modes) continue;
    if (const auto enabled = read_text_file(it->path() / "enabled");
        enabled && ascii_iequals(trim(*enabled), "disabled"))
      continue;
    if (!ascii_iequals(trim(*status), "connected")) continue;
    const auto mode = parse_drm_modes(*modes);
    if (!mode) continue;
    connectors.push_back({std::string(trim(std::string_view(name).substr(dash + 1))), *mode});
  }
  return laid_out_drm_monitors(std::move(connectors));
}

DesktopMonitorInfo single_screen(std::string_view name, std::uint64_t stable_id, DisplaySize size) {
  DesktopMonitorInfo m;
  m.id = "display-0";
  m.name = std::string(name);
  m.stable_id = stable_id;
  m.width = size.width;
  m.height = size.height;
  m.refresh_hz = 60;
  m.is_primary = true;
  return m;
}

std::string mode_text(DisplaySize s) { return fmt::format("{}x{}", s.width, s.height); }

// The sizes offered for an output of a framebuffer-only server, which has no mode list of its
// own; those larger than the screen may grow to are left out.
constexpr DisplaySize kFramebufferSizes[] = {{3840, 2160}, {2560, 1440}, {1920, 1200}, {1920, 1080}, {1680, 1050},
                                             {1600, 900},  {1440, 900},  {1366, 768},  {1280, 1024}, {1280, 800},
                                             {1280, 720},  {1024, 768},  {800, 600}};

// The monitors this host added beside the outputs, after them in the list.
void append_added_monitors(std::vector<DesktopMonitorInfo>& list, const std::vector<RandrMonitor>& added) {
  for (const RandrMonitor& a : added) {
    DesktopMonitorInfo m;
    m.id = fmt::format("display-{}", list.size());
    m.name = monitor_name(list.size(), a.name, false, true);
    m.stable_id = connector_stable_id(a.name);
    m.width = a.size.width;
    m.height = a.size.height;
    m.x = a.x;
    m.y = a.y;
    m.is_virtual = true;
    list.push_back(std::move(m));
  }
}

}  // namespace

std::optional<std::string> LinuxDesktop::xrandr_query() {
  if (!has_x11_env(env_)) return std::nullopt;
  const std::vector<std::string> args{"--query"};
  auto out = run_command_stdout_bounded(env_, "xrandr", args, program_times.xrandr_query, kXrandrQueryMaxBytes);
  if (!out) return std::nullopt;
  return wevi_proto::unicode::from_utf8_lossy(*out);
}

bool LinuxDesktop::run_status(std::string_view program, std::vector<std::string> arguments) {
  return run_command(env_, {std::string(program), std::move(arguments), program_times.xrandr_change, 0, std::nullopt})
      .succeeded();
}

std::vector<DesktopMonitorInfo> LinuxDesktop::x11_screen_monitor() {
  const X11Lib* lib = X11Lib::get();
  if (lib == nullptr) return {};
  const auto display = open_x11_display(env_);
  if (!display || !display->alive()) return {};
  const auto [size, trapped] = with_error_trap(*lib, display->get(), [&](Display* d) {
    const int screen = lib->XDefaultScreen(d);
    return DisplaySize{static_cast<std::uint32_t>(std::max(0, lib->XDisplayWidth(d, screen))),
                       static_cast<std::uint32_t>(std::max(0, lib->XDisplayHeight(d, screen)))};
  });
  if (trapped || !display->alive() || size.width < 160 || size.height < 120) return {};
  return {single_screen("Display 1 \u00b7 X11 (Primary)", kX11ScreenStableId, size)};
}

std::vector<DesktopMonitorInfo> LinuxDesktop::query_monitors_uncached() {
  const bool x11 = has_x11_env(env_);
  const bool wayland = has_wayland_env(env_);
  if (!x11 && !wayland) return {};
  if (x11) {
    if (const auto listing = xrandr_query()) {
      auto monitors = parse_xrandr_monitors(*listing);
      if (!monitors.empty()) {
        append_added_monitors(monitors, randr_.monitors());
        return monitors;
      }
    }
    if (auto monitors = x11_screen_monitor(); !monitors.empty()) return monitors;
  }
  if (auto monitors = drm_monitors(env_.sysfs_root / "class" / "drm"); !monitors.empty()) return monitors;
  if (wayland && command_exists(env_, "grim")) {
    const std::vector<std::string> args{"-t", "ppm", "-"};
    if (const auto image = run_command_stdout_bounded(env_, "grim", args, program_times.xrandr_query, 67'108'864))
      if (const auto size = parse_ppm_p6_size(*image))
        return {single_screen("Display 1 \u00b7 Wayland (Primary)", kWaylandScreenStableId, *size)};
  }
  return {};
}

std::vector<DesktopMonitorInfo> LinuxDesktop::list_monitors() {
  const auto now = env_.clock->now();
  if (!has_display_server(env_)) {
    std::lock_guard lock(cache_mutex_);
    if (!cache_.monitors.empty()) {
      cache_.monitors.clear();
      cache_.topology_hash = 0;
      epoch_.fetch_add(1);
    }
    cache_.refreshed_at = now;
    return {};
  }
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_.refreshed_at && (*cache_.refreshed_at > now || now - *cache_.refreshed_at < kMonitorCacheTtl))
      return cache_.monitors;
  }
  std::vector<DesktopMonitorInfo> fresh = query_monitors_uncached();
  const std::uint64_t hash = topology_fingerprint(fresh);
  std::lock_guard lock(cache_mutex_);
  if (cache_.refreshed_at && hash != cache_.topology_hash) epoch_.fetch_add(1);
  cache_.topology_hash = hash;
  cache_.refreshed_at = env_.clock->now();
  cache_.monitors = fresh;
  return fresh;
}

void LinuxDesktop::invalidate_monitor_cache() {
  std::lock_guard lock(cache_mutex_);
  cache_.refreshed_at.reset();
}

std::optional<XrandrOutputModes> LinuxDesktop::query_xrandr_output_modes(const DesktopMonitorInfo& monitor) {
  const auto listing = xrandr_query();
  if (!listing) return std::nullopt;
  std::vector<XrandrOutputModes> entries = parse_xrandr_output_modes(*listing);
  if (entries.empty()) return std::nullopt;
  const auto connector = extract_connector_from_monitor_name(monitor.name);
  auto pick = [&]() -> XrandrOutputModes& {
    auto find = [&](auto pred) { return std::find_if(entries.begin(), entries.end(), pred); };
    if (connector)
      if (auto it = find([&](const XrandrOutputModes& e) { return e.connector == *connector; }); it != entries.end())
        return *it;
    if (auto it =
            find([&](const XrandrOutputModes& e) { return connector_stable_id(e.connector) == monitor.stable_id; });
        it != entries.end())
      return *it;
    if (auto it =
            find([&](const XrandrOutputModes& e) { return e.current == DisplaySize{monitor.width, monitor.height}; });
        it != entries.end())
      return *it;
    if (auto it = find([](const XrandrOutputModes& e) { return e.is_primary; }); it != entries.end()) return *it;
    return entries.front();
  };
  XrandrOutputModes chosen = std::move(pick());
  if (chosen.current.width < 320 || chosen.current.height < 240) chosen.current = {monitor.width, monitor.height};
  return chosen;
}

DisplayModeListing LinuxDesktop::list_monitor_display_modes(const DesktopMonitorInfo& monitor) {
  const auto entry = query_xrandr_output_modes(monitor);
  if (!entry) {
    const DisplaySize size{monitor.width, monitor.height};
    return {size, size, {{size.width, size.height, true}}};
  }
  DisplaySize native = entry->current;
  {
    std::lock_guard lock(saved_mutex_);
    if (const auto it = saved_modes_.find(entry->connector); it != saved_modes_.end()) native = it->second;
  }
  std::vector<DisplaySize> offered = entry->modes;
  if (const auto limit = randr_.framebuffer_output_limit(entry->connector))
    for (const DisplaySize s : kFramebufferSizes)
      if (s.width <= limit->width && s.height <= limit->height && std::ranges::find(offered, s) == offered.end())
        offered.push_back(s);
  return {entry->current, native, wevi_proto::display_resolution_options(offered, entry->current, native)};
}

std::expected<DisplaySize, std::string> LinuxDesktop::set_monitor_display_resolution(const DesktopMonitorInfo& monitor,
                                                                                     std::uint32_t width,
                                                                                     std::uint32_t height) {
  const auto entry = query_xrandr_output_modes(monitor);
  if (!entry) return std::unexpected("当前系统暂不支持远程切换物理屏幕分辨率");
  const bool restore = width == 0 || height == 0;
  DisplaySize target;
  {
    std::lock_guard lock(saved_mutex_);
    if (restore) {
      target = entry->current;
      if (const auto it = saved_modes_.find(entry->connector); it != saved_modes_.end()) {
        target = it->second;
        saved_modes_.erase(it);
      }
    } else {
      saved_modes_.try_emplace(entry->connector, entry->current);  // the first switch only
      target = choose_mode(entry->modes, {width, height});
    }
  }
  // A framebuffer-only output lists only the size it has: it is given the requested one.
  if (!restore && target != DisplaySize{width, height} && randr_.framebuffer_output_limit(entry->connector)) {
    if (auto set = randr_.set_output_size(entry->connector, {width, height}); !set)
      return std::unexpected(fmt::format("xrandr 不支持切换至 {}×{}: {}", width, height, set.error()));
    invalidate_monitor_cache();
    return DisplaySize{width, height};
  }
  const std::string mode = mode_text(target);
  const CommandOutcome run = run_command(
      env_, {"xrandr", {"--output", entry->connector, "--mode", mode}, program_times.xrandr_change, 0, std::nullopt});
  if (run.end == CommandOutcome::End::StartFailed)
    return std::unexpected(restore ? fmt::format("xrandr 恢复分辨率失败: {}", run.start_error)
                                   : fmt::format("xrandr 切换分辨率失败: {}", run.start_error));
  if (!run.succeeded())
    return std::unexpected(restore ? fmt::format("xrandr 恢复分辨率 {} 失败", mode)
                                   : fmt::format("xrandr 不支持切换至 {}×{}", target.width, target.height));
  invalidate_monitor_cache();
  return target;
}

void LinuxDesktop::restore_all_display_resolutions() {
  std::map<std::string, DisplaySize> saved;
  {
    std::lock_guard lock(saved_mutex_);
    saved.swap(saved_modes_);
  }
  for (const auto& [connector, size] : saved) run_status("xrandr", {"--output", connector, "--mode", mode_text(size)});
  remove_virtual_display();
  invalidate_monitor_cache();
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
