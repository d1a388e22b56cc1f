// The text clipboard through the clipboard programs of X11 and Wayland.
#include <fmt/format.h>

#include <thread>

#include "app/desktop_host/desktop.hpp"
#include "app/desktop_host/runner.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

namespace {

struct Candidate {
  const char* program;
  std::vector<std::string> arguments;
};

const Candidate kXclipRead{"xclip", {"-selection", "clipboard", "-o"}};
const Candidate kXselRead{"xsel", {"--clipboard", "--output"}};
const Candidate kWlPastePlain{"wl-paste", {"--no-newline"}};
const Candidate kWlPasteUtf8{"wl-paste", {"--no-newline", "--type", "text/plain;charset=utf-8"}};
const Candidate kXclipWrite{"xclip", {"-selection", "clipboard", "-i"}};
const Candidate kXselWrite{"xsel", {"--clipboard", "--input"}};
const Candidate kWlCopy{"wl-copy", {}};

constexpr std::string_view kNoSession = "CAPABILITY_UNSUPPORTED: no active Linux X11 or Wayland display session";

}  // namespace

std::expected<std::string, std::string> LinuxDesktop::get_clipboard() {
  if (!has_display_server(env_)) return std::unexpected(std::string(kNoSession));
  const std::vector<const Candidate*> order = has_wayland_env(env_)
                                                  ? std::vector{&kWlPasteUtf8, &kWlPastePlain, &kXclipRead, &kXselRead}
                                                  : std::vector{&kXclipRead, &kXselRead, &kWlPastePlain};
  for (const Candidate* c : order) {
    if (!command_exists(env_, c->program)) continue;
    if (const auto bytes = run_command_stdout_bounded(env_, c->program, c->arguments, clipboard_times.read_timeout,
                                                      kClipboardMaxBytes))
      return wevi_proto::unicode::from_utf8_lossy(*bytes);
  }
  return std::unexpected(
      "CAPABILITY_UNSUPPORTED: install wl-clipboard (Wayland) or xclip / xsel (X11) to read Linux clipboard");
}

std::expected<void, std::string> LinuxDesktop::set_clipboard(std::string_view text) {
  if (!has_display_server(env_)) return std::unexpected(std::string(kNoSession));
  if (text.size() > kClipboardMaxBytes)
    return std::unexpected(fmt::format("INVALID_ARGUMENT: clipboard text exceeds {} bytes", kClipboardMaxBytes));
  const std::vector<const Candidate*> order = has_wayland_env(env_) ? std::vector{&kWlCopy, &kXclipWrite, &kXselWrite}
                                                                    : std::vector{&kXclipWrite, &kXselWrite, &kWlCopy};
  for (const Candidate* c : order) {
    if (!command_exists(env_, c->program)) continue;
    // A program still running after the exit window owns the clipboard (xclip serves it until
    // another program takes it); the shared reaper collects it later.
    const HandOver handed = hand_input_to_command(env_, c->program, c->arguments, text, clipboard_times.write_window,
                                                  clipboard_times.exit_window);
    if (handed == HandOver::Failed) continue;
    if (handed == HandOver::Exited) wait_until_readable(text);
    return {};
  }
  return std::unexpected(
      "CAPABILITY_UNSUPPORTED: install wl-clipboard (Wayland) or xclip / xsel (X11) to write Linux clipboard");
}

// xclip and xsel exit as soon as a background copy of themselves holds the text, and that
// copy claims the selection only some time later: until then a read still sees the last
// owner (or none). Reads until the text comes back, or the settle window ends (another
// program may have taken the clipboard meanwhile; the write still succeeded).
void LinuxDesktop::wait_until_readable(std::string_view text) {
  const std::string expected = wevi_proto::unicode::from_utf8_lossy(text);
  const auto deadline = std::chrono::steady_clock::now() + clipboard_times.settle_window;
  while (get_clipboard() != expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kClipboardSettlePoll);
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
