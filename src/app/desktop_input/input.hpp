// Input on the Linux desktop: `dispatch_input` takes one controller packet through the paths
// of the session type (uinput, XTest, command-line tools); `send_key_combo` runs key chords and
// named system macros. One `LinuxInput` per process (`process_input`); tests build their own
// over a desktop of their making and a uinput seam.
//
// Controller text never goes into an argument vector (readable by every local user): the
// tools that type get it on standard input, and a tool without such a form is not used for
// text.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_host/desktop.hpp"
#include "app/desktop_input/input_model.hpp"
#include "app/desktop_input/keymap_typing.hpp"
#include "app/desktop_input/uinput.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

inline constexpr std::size_t kMaxToolsInFlight = 4;
inline constexpr std::chrono::seconds kToolSlotWait{1};
inline constexpr std::string_view kToolBusy = "CAPABILITY_UNSUPPORTED: input tool busy";
inline constexpr std::string_view kTypingInterrupted =
    "IO_ERROR: typing stopped part way (the X keyboard map was changed by another program, or the X server failed); "
    "check what arrived and send the rest again";
inline constexpr std::string_view kXdotoolTextRefused =
    "CAPABILITY_UNSUPPORTED: xdotool cannot type text outside ASCII intact; let XTest type it (a keycode without "
    "keysyms in the X keyboard map) or install xclip or xsel to paste it";
inline constexpr std::string_view kNoTextTool =
    "CAPABILITY_UNSUPPORTED: no input tool takes text on standard input (install wtype or xdotool)";

// The programs of the command-line fallback: at most kMaxToolsInFlight run at once. While all
// slots are taken, a pointer move replaces the move waiting before it (the newest position
// wins) and other events wait up to kToolSlotWait for a slot, then fail with kToolBusy.
class ToolLauncher {
 public:
  explicit ToolLauncher(const HostEnv& env) : env_(env) {}
  ~ToolLauncher();  // waits until the programs it started have ended
  enum class Kind { Move, Other };
  // Started (or, a move, queued); false when the program could not be started.
  std::expected<bool, std::string> start(Kind kind, std::string program, std::vector<std::string> arguments);
  // Runs a program to its end or `timeout`, holding a slot; the text goes to standard input.
  std::expected<bool, std::string> run(std::string program, std::vector<std::string> arguments,
                                       std::optional<std::string> input, std::chrono::nanoseconds timeout);
  std::size_t in_flight();

 private:
  struct Job {
    std::string program;
    std::vector<std::string> arguments;
  };
  bool launch(Job job);  // a slot is already taken for it
  void slot_freed();
  bool take_slot(std::unique_lock<std::mutex>& lock);

  const HostEnv& env_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t in_flight_ = 0;
  std::optional<Job> waiting_move_;
};

struct X11InputConn;

class LinuxInput {
 public:
  // `uinput`: where the virtual devices come from (nothing: the uinput nodes of the desktop's
  // environment). `wheel`: the pixel remainders (nothing: the process's).
  explicit LinuxInput(LinuxDesktop& desktop, std::unique_ptr<UinputOpener> uinput = nullptr,
                      WheelAccumulator* wheel = nullptr);
  ~LinuxInput();
  LinuxInput(const LinuxInput&) = delete;
  LinuxInput& operator=(const LinuxInput&) = delete;

  // The caller holds the lock of `state` for the whole call.
  std::expected<void, std::string> dispatch_input(const DesktopMonitorInfo& monitor, DesktopInputState& state,
                                                  const wevi_proto::wire::WrpInputPacket& packet);
  std::expected<std::string, std::string> send_key_combo(std::string_view text);
  void release_all_modifiers();

  bool try_dispatch_via_uinput(const DesktopMonitorInfo& monitor, DesktopInputState& state,
                               const wevi_proto::wire::WrpInputPacket& packet, std::int32_t wheel_x,
                               std::int32_t wheel_y);
  // False: the next path shall try; an error: the packet failed part way and no other path may
  // repeat it.
  std::expected<bool, std::string> try_dispatch_via_xtest(const DesktopMonitorInfo& monitor, DesktopInputState& state,
                                                          const wevi_proto::wire::WrpInputPacket& packet,
                                                          std::int32_t wheel_x, std::int32_t wheel_y);
  std::expected<void, std::string> dispatch_input_cli_fallback(
      const DesktopMonitorInfo& monitor, DesktopInputState& state, const wevi_proto::wire::WrpInputPacket& packet,
      std::optional<std::pair<std::int32_t, std::int32_t>> wheel);
  struct Combo {
    std::vector<std::uint32_t> modifier_keysyms;
    std::optional<std::uint32_t> key_keysym;
    std::string xdotool_combo;
    std::vector<std::string> ydotool_entries;
  };
  std::expected<void, std::string> inject_combo_with_fallback(const Combo& combo);

  ToolLauncher& tools() { return tools_; }

 private:
  // The shared XTest connection, opened on first use and reopened once after a failure.
  bool with_xtest_conn(const std::function<bool(X11InputConn&)>& op, bool need_display = true);
  bool xtest_release_modifiers(X11InputConn& c);
  bool type_or_paste_uinput(std::string_view text);
  std::expected<bool, std::string> type_or_paste_xtest(std::string_view text);
  std::expected<void, std::string> cli_text(std::string_view text, bool wayland_or_ydotool, bool ydotool_chosen);
  std::expected<std::string, std::string> run_macro(std::string_view name);
  bool start_detached(std::string program, std::vector<std::string> arguments);

  LinuxDesktop& desktop_;
  const HostEnv& env_;
  WheelAccumulator& wheel_;
  UinputSlot uinput_;
  std::mutex xtest_mutex_;
  std::unique_ptr<X11InputConn> xtest_;
  SpareKeycodes spare_keys_;  // under xtest_mutex_
  ToolLauncher tools_;
};

// The process's input, over `process_desktop()`; created on first use.
LinuxInput& process_input();

}  // namespace wevi_zivara_app_lib::desktop_host::platform
