// The desktop targets (one per monitor), the AI-agent capabilities they
// carry, and the application list kept as bookkeeping.
#include <algorithm>

#include "apk/inspect/inspect.hpp"
#include "app/agent_files/path_expand.hpp"
#include "app/agent_host/backend.hpp"
#include "app/desktop_capture/capture.hpp"
#include "app/desktop_host/desktop.hpp"

namespace wevi_zivara_app_lib::agent_host {

namespace {
std::unexpected<std::string> refuse_target(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_desktop_target_id(std::string_view id) { return id == "primary" || id.starts_with("display-"); }
}  // namespace

std::vector<wevi_proto::ZivaraAppEntry> initial_app_entries() {
  return {{std::string(kAgentHomePackage), "Agent Home", "1.0.0", false, "portrait", std::nullopt},
          {"com.android.settings", "System Settings", "15", false, "portrait", std::nullopt}};
}

wevi_proto::McpTargetCapabilities LocalAgentHostBackend::current_mcp_capabilities() {
  const auto perms = desktop().permission_status();
  wevi_proto::McpOwnerSettings owner{mcp_allowed,          mcp_allow_terminal_exec,  mcp_allow_file_read,
                                     mcp_allow_file_write, mcp_allow_screen_capture, mcp_allow_gui_input};
  return wevi_proto::linux_host_mcp_capabilities(owner, perms.screen_capture_granted, perms.input_control_granted);
}

std::vector<wevi_proto::ZivaraTargetSummary> LocalAgentHostBackend::list_targets() {
  using wevi_proto::ZivaraNodeKind;
  const auto monitors = desktop().list_monitors();
  const auto count = static_cast<std::uint8_t>(std::clamp<std::size_t>(monitors.size(), 1, 255));
  const ZivaraNodeKind kind = host_os_ == "windows" ? ZivaraNodeKind::WindowsDesktop
                              : host_os_ == "macos" ? ZivaraNodeKind::MacOsDesktop
                                                    : ZivaraNodeKind::LinuxDesktop;
  const std::string status = shield_paused ? "stopped" : "online";
  std::optional<wevi_proto::TerminalTargetCapabilities> terminal;
  if (allow_zivara_terminal) {
    terminal = wevi_proto::TerminalTargetCapabilities::for_node_kind(kind, current_filesystem_scope());
    terminal->known_paths = detect_known_user_paths(current_env());
    terminal->supports_tcp_tunnel = true;
    terminal->tcp_tunnel_scope = "routable";
  }
  const auto mcp = current_mcp_capabilities();
  auto caps_for = [&](std::uint32_t refresh, bool is_virtual) {
    auto caps = wevi_proto::TargetCapabilities::for_desktop_host(kind, count, refresh);
    if (caps.desktop) caps.desktop->is_virtual = is_virtual;
    caps.terminal = terminal;
    caps.mcp = mcp;
    return caps;
  };
  std::vector<wevi_proto::ZivaraTargetSummary> out;
  for (const auto& m : monitors)
    out.push_back({m.id,
                   m.name,
                   status,
                   {m.width, m.height},
                   m.refresh_hz,
                   std::nullopt,
                   caps_for(m.refresh_hz, m.is_virtual),
                   std::nullopt});
  if (!out.empty()) return out;

  wevi_proto::ZivaraTargetSummary t{
      "display-0", current_host_name() + " · Display 1", status, {1920, 1080}, 60, std::nullopt, caps_for(60, false),
      std::nullopt};
  if (kind == ZivaraNodeKind::LinuxDesktop && !desktop().permission_status().screen_capture_granted) {
    t.resolution = {0, 0};
    t.refresh_rate = 0;
    t.capabilities.media.codecs.clear();
    t.capabilities.media.max_refresh_rate = 0;
    auto& in = t.capabilities.input;
    in.hid_keyboard = in.gamepad = in.relative_mouse = in.cursor_shape_sync = false;
    in.multitouch_slots = 0;
  }
  out.push_back(std::move(t));
  return out;
}

srv::HostStatus LocalAgentHostBackend::start_target(std::string_view id) {
  if (shield_paused) return refuse_target(kShieldPaused);
  if (!is_desktop_target_id(id)) return refuse_target("unknown desktop display " + std::string(id));
  return {};  // capture starts with the first frame request
}

srv::HostStatus LocalAgentHostBackend::stop_target(std::string_view id) {
  if (!is_desktop_target_id(id)) return refuse_target("unknown desktop display " + std::string(id));
  stop_capture_run();
  return {};
}

srv::HostStatus LocalAgentHostBackend::clone_target(std::string_view, std::optional<std::string_view>) {
  return refuse_target("physical_device_clone_unsupported");
}

srv::HostResult<std::vector<wevi_proto::ZivaraAppEntry>> LocalAgentHostBackend::list_apps(std::string_view) {
  if (shield_paused) return refuse_target(kShieldPaused);
  return apps_.read([](const auto& a) { return a; }).value_or(std::vector<wevi_proto::ZivaraAppEntry>{});
}

void LocalAgentHostBackend::append_bounded(wevi_zivara::rt::Guarded<std::deque<std::string>>& list, std::string name) {
  (void)list.with([&](std::deque<std::string>& l) {
    l.push_back(std::move(name));
    while (l.size() > kMaxPackageHistory) l.pop_front();
  });
}

srv::HostResult<std::string> LocalAgentHostBackend::launch_app(std::string_view, std::string_view package, bool,
                                                               std::optional<std::string_view>) {
  if (shield_paused) return refuse_target(kShieldPaused);
  append_bounded(launched_packages_, std::string(package));
  return "agent queued launch for " + std::string(package);
}

srv::HostResult<srv::InstalledPackage> LocalAgentHostBackend::install_staged_package(
    std::string_view target_id, const std::filesystem::path& staged, bool launch) {
  if (shield_paused) return refuse_target(kShieldPaused);
  auto inspected = wevi_apk::inspect_package_file(staged);
  if (!inspected) return std::unexpected(inspected.error().text());
  append_bounded(installed_packages_, inspected->package_name);
  (void)apps_.with([&](std::vector<wevi_proto::ZivaraAppEntry>& apps) {
    for (const auto& a : apps)
      if (a.package_name == inspected->package_name) return;
    if (apps.size() >= kMaxApps) return;
    apps.push_back({inspected->package_name, inspected->app_label, inspected->version_name, inspected->is_game,
                    inspected->recommended_orientation, std::nullopt});
  });
  if (launch) (void)launch_app(target_id, inspected->package_name, false, std::nullopt);
  return srv::InstalledPackage{inspected->package_name, "staged for PackageInstaller.Session: " + staged.string()};
}

std::vector<std::string> LocalAgentHostBackend::installed_packages() {
  return installed_packages_.with([](const auto& l) { return std::vector<std::string>(l.begin(), l.end()); })
      .value_or(std::vector<std::string>{});
}

}  // namespace wevi_zivara_app_lib::agent_host
