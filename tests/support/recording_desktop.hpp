// A desktop without a display server that records the input it is given: a
// Wayland session name (no compositor behind it), one DRM monitor of
// 1920x1080 in a private sysfs tree, no programs on PATH, and uinput devices
// that are memory files, so every injected event can be read back and
// nothing reaches the real machine.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/agent_host/backend.hpp"
#include "app/desktop_capture/capture.hpp"
#include "app/desktop_capture/cursor.hpp"
#include "app/desktop_host/desktop.hpp"
#include "app/desktop_input/input.hpp"
#include "support/temp_files.hpp"

namespace wevi_test {

// Options for a host backend on the given platform parts: no terminal
// multiplexer, no LAN discovery.
inline wevi_zivara_app_lib::agent_host::AgentHostOptions host_options_over(
    const wevi_zivara_app_lib::desktop_host::platform::HostEnv& env,
    wevi_zivara_app_lib::desktop_host::platform::LinuxDesktop& desktop,
    wevi_zivara_app_lib::desktop_host::platform::ScreenCapture& capture,
    wevi_zivara_app_lib::desktop_host::platform::LinuxInput& input,
    wevi_zivara_app_lib::desktop_host::platform::CursorTracker& cursor) {
  wevi_zivara_app_lib::agent_host::AgentHostOptions o;
  o.env = env;
  o.desktop = &desktop;
  o.capture = &capture;
  o.input = &input;
  o.cursor = &cursor;
  o.pty_host = wevi_zivara::pty::PtyHost{};
  o.lan_discovery = false;
  return o;
}

class RecordingDesktop {
 public:
  // `monitor` false: the sysfs tree holds no monitor.
  explicit RecordingDesktop(bool monitor = true) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.path() / "bin");
    const fs::path card = dir_.path() / "sys" / "class" / "drm" / "card0-HDMI-A-1";
    fs::create_directories(card);
    if (monitor) {
      write_file(card / "status", "connected\n");
      write_file(card / "modes", "1920x1080\n");
    }
    env_.variables.clear();
    env_.set("PATH", (dir_.path() / "bin").string());
    env_.set("WAYLAND_DISPLAY", "wevi-test-none");
    env_.set("XDG_SESSION_TYPE", "wayland");
    env_.set("HOME", dir_.path().string());
    env_.sysfs_root = dir_.path() / "sys";
    env_.uinput_devices.clear();
    keyboard_ = ::memfd_create("rec-keyboard", MFD_CLOEXEC);
    pointer_ = ::memfd_create("rec-pointer", MFD_CLOEXEC);
    if (keyboard_ < 0 || pointer_ < 0) std::abort();
    desktop_ = std::make_unique<Desktop>(env_);
    input_ = std::make_unique<Input>(*desktop_, std::make_unique<Opener>(keyboard_, pointer_), &wheel_);
    capture_ = std::make_unique<Capture>(*desktop_);
    cursor_ = std::make_unique<Cursor>(env_, capture_->cursor_in_video);
  }
  ~RecordingDesktop() {
    cursor_.reset();
    capture_.reset();
    input_.reset();
    desktop_.reset();
    ::close(keyboard_);
    ::close(pointer_);
  }

  using Desktop = wevi_zivara_app_lib::desktop_host::platform::LinuxDesktop;
  using Input = wevi_zivara_app_lib::desktop_host::platform::LinuxInput;
  using Capture = wevi_zivara_app_lib::desktop_host::platform::ScreenCapture;
  using Cursor = wevi_zivara_app_lib::desktop_host::platform::CursorTracker;
  using Event = wevi_zivara_app_lib::desktop_host::platform::InputEvent;

  Desktop& desktop() { return *desktop_; }
  Input& input() { return *input_; }
  Capture& capture() { return *capture_; }
  Cursor& cursor() { return *cursor_; }
  const wevi_zivara_app_lib::desktop_host::platform::HostEnv& env() const { return env_; }

  // Options for a host backend on this desktop (see host_options_over).
  wevi_zivara_app_lib::agent_host::AgentHostOptions host_options() {
    return host_options_over(env_, *desktop_, *capture_, *input_, *cursor_);
  }

  // Every event written to the key device so far (24-byte input_event records).
  std::vector<Event> keyboard_events() const { return read_events(keyboard_); }
  // Empties the key device's record (keeps the file small in long runs).
  void forget() const {
    (void)::ftruncate(keyboard_, 0);
    (void)::lseek(keyboard_, 0, SEEK_SET);
    (void)::ftruncate(pointer_, 0);
    (void)::lseek(pointer_, 0, SEEK_SET);
  }

 private:
  class Opener final : public wevi_zivara_app_lib::desktop_host::platform::UinputOpener {
   public:
    Opener(int k, int p) : k_(k), p_(p) {}
    std::optional<wevi_zivara_app_lib::desktop_host::platform::UinputFds> open() override {
      // The injector closes what it is given; the recorder keeps its own descriptors.
      return wevi_zivara_app_lib::desktop_host::platform::UinputFds{::dup(k_), ::dup(p_)};
    }

   private:
    int k_, p_;
  };
  static std::vector<Event> read_events(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return {};
    std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
    if (!bytes.empty() && ::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
    std::vector<Event> out;
    for (std::size_t at = 0; at + 24 <= bytes.size(); at += 24) {
      Event e{};
      std::memcpy(&e.type, &bytes[at + 16], 2);
      std::memcpy(&e.code, &bytes[at + 18], 2);
      std::memcpy(&e.value, &bytes[at + 20], 4);
      out.push_back(e);
    }
    return out;
  }

  TempDir dir_;
  wevi_zivara_app_lib::desktop_host::platform::HostEnv env_;
  int keyboard_ = -1, pointer_ = -1;
  wevi_zivara_app_lib::desktop_host::platform::WheelAccumulator wheel_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<Input> input_;
  std::unique_ptr<Capture> capture_;
  std::unique_ptr<Cursor> cursor_;
};

}  // namespace wevi_test
