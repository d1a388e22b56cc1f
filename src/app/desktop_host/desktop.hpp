// The Linux desktop platform: one object per process (`process_desktop`) that holds the
// platform's process-wide state, each part behind its own lock and taken only to read or
// replace values, never while external programs run (except where noted). Tests build their
// own over a HostEnv of their making.
//
// Every operation may be called from any thread and may block while it runs external
// programs (each bounded by the command runner); callers use threads that may block.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_host/host_env.hpp"
#include "app/desktop_host/monitor_parse.hpp"
#include "app/desktop_host/randr_screen.hpp"
#include "app/desktop_host/types.hpp"
#include "proto/target/display_modes.hpp"
#include "zivara/rt/unique_fd.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

// Bounds of the external programs (time-out, output cap).
inline constexpr std::chrono::milliseconds kXrandrQueryTimeout{900};
inline constexpr std::size_t kXrandrQueryMaxBytes = 262'144;
inline constexpr std::chrono::seconds kXrandrChangeTimeout{5};  // switches, modes, brightness, cvt
inline constexpr std::chrono::milliseconds kMonitorCacheTtl{1500};
inline constexpr std::size_t kClipboardMaxBytes = 4'194'304;
inline constexpr std::chrono::milliseconds kClipboardReadTimeout{850};
inline constexpr std::chrono::milliseconds kClipboardWriteWindow{800};
inline constexpr std::chrono::milliseconds kClipboardExitWindow{800};
// How long a write whose program exited waits for the text to be readable, and the pause
// between two reads.
inline constexpr std::chrono::milliseconds kClipboardSettleWindow{800};
inline constexpr std::chrono::milliseconds kClipboardSettlePoll{8};
inline constexpr std::chrono::milliseconds kLoginctlTimeout{700};
inline constexpr std::size_t kLoginctlMaxBytes = 4096;
inline constexpr std::chrono::milliseconds kLockSessionTimeout{900};  // "loginctl lock-session"
inline constexpr std::chrono::milliseconds kWindowToolTimeout{600};   // xdotool or wmctrl minimising
inline constexpr std::chrono::milliseconds kTypeTimeout{1500};        // xdotool or wtype typing a text
inline constexpr std::chrono::milliseconds kPowerDelay{800};

inline constexpr std::string_view kPlatformTarget = "wevi_zivara_app_lib::desktop_host::platform";

struct DisplayModeListing {
  wevi_proto::DisplaySize current;
  wevi_proto::DisplaySize native;
  std::vector<wevi_proto::DisplayResolutionOption> options;
};

class LinuxDesktop {
 public:
  explicit LinuxDesktop(HostEnv env);
  LinuxDesktop(const LinuxDesktop&) = delete;
  LinuxDesktop& operator=(const LinuxDesktop&) = delete;

  const HostEnv& env() const { return env_; }

  // Permission probe. Opens and closes an X connection and may open the uinput device (unless
  // the input injector already holds it open). The warning about unavailable input control is
  // logged once per stretch of unavailability.
  DesktopPermissionStatus permission_status();
  // Whether this desktop's input injector holds the uinput devices open; set by the input
  // layer over this desktop for as long as it lives (nothing: no injector).
  void set_uinput_open_query(std::function<bool()> query);
  // "input"/"accessibility": input control; "screen"/"capture": capture; else both. Changes nothing.
  bool request_permission(std::string_view kind);
  std::string build_linux_permission_hint(bool screen_capture_granted) const;

  // Monitors, cached for kMonitorCacheTtl with a topology counter (starts at 1, grows by one
  // whenever a refresh sees another topology).
  std::vector<DesktopMonitorInfo> list_monitors();
  std::vector<DesktopMonitorInfo> query_monitors_uncached();
  void invalidate_monitor_cache();
  std::uint64_t topology_epoch() const { return epoch_.load(); }
  // The listing's connector, mode list and current size for this monitor (xrandr only).
  std::optional<XrandrOutputModes> query_xrandr_output_modes(const DesktopMonitorInfo& monitor);
  DisplayModeListing list_monitor_display_modes(const DesktopMonitorInfo& monitor);
  // Width or height 0 restores that output's size from before the first switch. An output of a
  // framebuffer-only server (Xvfb) takes the requested size itself, up to the screen's limit.
  std::expected<wevi_proto::DisplaySize, std::string> set_monitor_display_resolution(const DesktopMonitorInfo& monitor,
                                                                                     std::uint32_t width,
                                                                                     std::uint32_t height);
  // Puts every switched output back (the saved sizes are taken out under the lock and set after
  // it is released), switches the virtual outputs off, invalidates the cache.
  void restore_all_display_resolutions();

  // Virtual displays: a free disconnected VIRTUAL/DUMMY/HEADLESS/VKMS output given a cvt mode;
  // on a server without one, a RandR monitor of that size that the screen grows to hold.
  std::expected<std::string, std::string> create_virtual_display(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t refresh_hz);
  void remove_virtual_display();

  // Sets every connected output's brightness to 0.0 (on) or back to 1.0 (off); X11 only.
  // Returns how many outputs it dimmed (on) or lit (off).
  std::size_t set_privacy_blackout(bool enabled);

  // True: go on starting. False: another instance holds the lock of `data_dir`; unless
  // `arguments` hold "--autostart", "wake.signal" was written for it.
  bool try_acquire_single_instance_or_signal_existing(const std::filesystem::path& data_dir, bool skip,
                                                      std::span<const std::string> arguments);

  // The clipboard programs' limits: the defaults above; tests of large texts on a busy
  // machine set them generously.
  struct ClipboardTimes {
    std::chrono::nanoseconds read_timeout = kClipboardReadTimeout;
    std::chrono::nanoseconds write_window = kClipboardWriteWindow;
    std::chrono::nanoseconds exit_window = kClipboardExitWindow;
    std::chrono::nanoseconds settle_window = kClipboardSettleWindow;
  };
  ClipboardTimes clipboard_times;
  // The other programs' limits, likewise: the defaults above; test rigs whose fake programs
  // are shell scripts on a busy machine set them generously.
  struct ProgramTimes {
    std::chrono::nanoseconds xrandr_query = kXrandrQueryTimeout;    // also grim's screen size
    std::chrono::nanoseconds xrandr_change = kXrandrChangeTimeout;  // also cvt
    std::chrono::nanoseconds loginctl = kLoginctlTimeout;
    std::chrono::nanoseconds lock_session = kLockSessionTimeout;
    std::chrono::nanoseconds window_tool = kWindowToolTimeout;
    std::chrono::nanoseconds typing = kTypeTimeout;
  };
  ProgramTimes program_times;

  std::expected<std::string, std::string> get_clipboard();
  std::expected<void, std::string> set_clipboard(std::string_view text);

  // Locked (true), unlocked (false) or undetermined.
  std::optional<bool> query_session_lock_state();
  // One request at a time: a second one while the first waits out its delay gets the first
  // one's answer and starts nothing.
  std::expected<std::string, std::string> schedule_linux_power_suspend(bool hibernate);

 private:
  void wait_until_readable(std::string_view text);
  bool uinput_held_open();
  std::optional<std::string> xrandr_query();
  bool run_status(std::string_view program, std::vector<std::string> arguments);
  std::vector<DesktopMonitorInfo> x11_screen_monitor();
  // A RandR monitor of that size beside the others; the id of its monitor.
  std::expected<std::string, std::string> add_randr_monitor(wevi_proto::DisplaySize size);

  HostEnv env_;
  std::atomic<bool> input_hint_logged_{false};
  std::mutex uinput_query_mutex_;
  std::function<bool()> uinput_open_query_;

  struct MonitorCache {
    std::vector<DesktopMonitorInfo> monitors;
    std::optional<wevi_zivara::rt::MonoTime> refreshed_at;
    std::uint64_t topology_hash = 0;
  };
  std::mutex cache_mutex_;
  MonitorCache cache_;
  std::atomic<std::uint64_t> epoch_{1};
  std::mutex saved_mutex_;
  std::map<std::string, wevi_proto::DisplaySize> saved_modes_;

  std::mutex virtual_mutex_;
  std::vector<std::string> virtual_outputs_;
  RandrScreen randr_{env_};
  std::mutex dimmed_mutex_;
  std::vector<std::string> dimmed_outputs_;
  std::mutex instance_mutex_;
  wevi_zivara::rt::UniqueFd instance_lock_;

  struct PowerState {
    std::mutex mutex;
    std::optional<std::string> pending_answer;  // while a scheduled request has not run yet
  };
  std::shared_ptr<PowerState> power_ = std::make_shared<PowerState>();
};

// The process's platform, over HostEnv::from_process(); created on first use.
LinuxDesktop& process_desktop();

}  // namespace wevi_zivara_app_lib::desktop_host::platform
