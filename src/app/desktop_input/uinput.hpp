// The uinput injector: two virtual devices ("Wevi Zivara Virtual Input" for keys, relative
// motion and the wheel; "Wevi Zivara Absolute Pointer" for absolute positions) and the event
// groups written to them, each group one write() ending in a SYN_REPORT.
//
// The descriptors come from a `UinputOpener`: the real one creates the devices through
// /dev/uinput; tests hand in pipes and read the exact groups written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop_host/host_env.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

inline constexpr std::uint16_t kButtonCodes[5] = {0x110, 0x111, 0x112, 0x113, 0x114};  // BTN_LEFT..BTN_EXTRA

struct UinputFds {
  int keyboard = -1;  // keys, buttons, REL_X/Y, wheels (and ABS_X/Y when `pointer` is -1)
  int pointer = -1;   // absolute pointer, or -1
};

class UinputOpener {
 public:
  virtual ~UinputOpener() = default;
  virtual std::optional<UinputFds> open() = 0;
};

// Creates the two devices on the first uinput node of `env.uinput_devices` that opens.
std::unique_ptr<UinputOpener> device_uinput_opener(const HostEnv& env);

// One input_event record (time zero), as written.
struct InputEvent {
  std::uint16_t type;
  std::uint16_t code;
  std::int32_t value;
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};
// The bytes of a group as the kernel reads them (struct input_event, time fields zero).
std::vector<std::uint8_t> encode_input_events(std::span<const InputEvent> events);

class LinuxUinputInjector {
 public:
  explicit LinuxUinputInjector(UinputFds fds) : fds_(fds) {}
  ~LinuxUinputInjector();  // UI_DEV_DESTROY and close, absolute device first
  LinuxUinputInjector(const LinuxUinputInjector&) = delete;
  LinuxUinputInjector& operator=(const LinuxUinputInjector&) = delete;

  int keyboard_fd() const { return fds_.keyboard; }
  int pointer_fd() const { return fds_.pointer; }
  std::uint8_t keyboard_buttons() const { return keyboard_buttons_; }
  std::uint8_t pointer_buttons() const { return pointer_buttons_; }

  // A key with the extra modifiers `extra` (codes, pressed around it) or alone.
  bool key(std::uint16_t code, bool pressed, std::span<const std::uint16_t> extra);
  bool tap(int fd, std::span<const std::uint16_t> modifiers, std::uint16_t code);
  // Characters as (code, shift); stops at the first failed write.
  bool type(std::span<const std::pair<std::uint16_t, bool>> keys);
  bool relative(std::int32_t dx, std::int32_t dy, std::uint8_t buttons);
  bool absolute(std::int32_t ax, std::int32_t ay, std::uint8_t buttons);
  bool wheel(std::int32_t horizontal, std::int32_t vertical);
  // "code:state" texts; nothing is written when one does not parse.
  bool entries(std::span<const std::string> entries);
  void release_all_modifiers_and_buttons(bool include_buttons);

 private:
  bool write_group(int fd, std::vector<InputEvent> events);
  UinputFds fds_;
  std::optional<std::pair<std::int32_t, std::int32_t>> last_abs_;
  std::uint8_t keyboard_buttons_ = 0, pointer_buttons_ = 0;
};

// The shared injector: opened on first use, recreated once after a failed operation.
class UinputSlot {
 public:
  explicit UinputSlot(std::unique_ptr<UinputOpener> opener) : opener_(std::move(opener)) {}
  bool with_injector(const std::function<bool(LinuxUinputInjector&)>& op);
  // Runs `op` on the injector only when one is open (release-all).
  void if_open(const std::function<void(LinuxUinputInjector&)>& op);
  bool is_open();

 private:
  std::mutex mutex_;
  std::unique_ptr<UinputOpener> opener_;
  std::unique_ptr<LinuxUinputInjector> injector_;
};

}  // namespace wevi_zivara_app_lib::desktop_host::platform
