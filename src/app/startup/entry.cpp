/*
 * Chooses the process's mode from its arguments and calls the matching runner. The tests in run
 * stop at the first match, so their order settles mixed command lines. What is left is parsed into
 * a GuiStart; a crash report path found there is also stored process-wide and two flags are set
 * before the graphical runner receives the options. The stored path is guarded by a mutex and
 * keeps its first value.
 */
#include "app/startup/entry.hpp"

#include <array>
#include <mutex>

#include "app/desktop_tray/desktop.hpp"

namespace wevi_zivara_app_lib::startup {

std::atomic<bool> CRASH_DIALOG_ONLY_MODE{false};

namespace {

std::mutex crash_file_mutex;
std::optional<std::filesystem::path> crash_file;

}  // namespace

void set_explicit_crash_dialog_file(std::filesystem::path file) {
  std::lock_guard lock(crash_file_mutex);
  if (!crash_file) crash_file = std::move(file);
}

std::optional<std::filesystem::path> explicit_crash_dialog_file() {
  std::lock_guard lock(crash_file_mutex);
  return crash_file;
}

std::optional<std::uint32_t> parse_parent_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The bound is checked after each digit, so value is at most 4294967295 before the next
    // multiplication and cannot overflow 64 bits. "4294967296" is refused at its last digit, "+7"
    // gives 7 and "+" alone gives none.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_front_end_word(std::string_view first) {
  // "remote" is the command line's other name for "zivara" ("wevi remote ..."); "help"
  // names a word's help page ("help remote connect").
  static constexpr std::array<std::string_view, 13> kWords = {"-h",     "-V",     "mcp",      "bind",   "auth",
                                                              "login",  "zivara", "remote",   "logout", "enroll",
                                                              "--help", "help",   "--version"};
  for (const auto word : kWords)
    if (first == word) return true;
  return false;
}

bool is_command_like_word(std::string_view first) {
  // A launch link has a ":", a package file a "." and a path a "/"; the
  // window's flags begin with "-".
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (first.empty() || !letter(first.front())) return false;
  for (const char c : first)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  return true;
}

GuiStart parse_gui_options(std::span<const std::string> args,
                           const std::function<bool(const std::string&)>& regular_file) {
  GuiStart out;
  out.arguments.assign(args.begin(), args.end());
  GuiLaunchOptions& o = out.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // As the last argument, "--launch-uri" or "--crash-dialog" has no value and falls through to
    // the later tests.
    const bool has_value = i + 1 < args.size();
    if (a == "--autostart" || a == "--minimized") {
      o.start_hidden = true;
    } else if (a == "--loginwindow-agent") {
      o.login_window_agent = true;
      o.start_hidden = true;
    } else if (a == "--ota-relaunch" || a == "--relaunch-elevated") {
      out.relaunch = true;
    } else if (a == "--launch-uri" && has_value) {
      // ++i consumes the value, so it is not examined as an option itself. A later launch link
      // replaces an earlier one.
      o.launch = wevi_proto::url::ZivaraAppLaunchUri::parse(args[++i]);
    } else if (a == "--crash-dialog" && has_value) {
      out.crash_report_file = args[++i];
    } else if (a.starts_with("weviremote://")) {
      o.launch = wevi_proto::url::ZivaraAppLaunchUri::parse(a);
    } else if (!a.empty() && ends_with_package_suffix(a) && regular_file(a)) {
      o.package_paths.push_back(a);
    }
  }
  o.crash_dialog_mode = out.crash_report_file.has_value();
  return out;
}

int run(std::span<const std::string> args, const ModeRunners& runners) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--crash-watchdog") continue;
    // Both values must follow the flag and the pid must parse, or no watchdog runs. Either way the
    // process ends with 0 and never opens a window.
    if (i + 2 < args.size())
      if (const auto pid = parse_parent_pid(args[i + 1])) runners.crash_watchdog(*pid, args[i + 2]);
    return 0;
  }
  if (!args.empty() && is_front_end_word(args[0])) return runners.front_end();
  // Tested before the command-like words: "foo --mcp" starts the bridge, while "remote --mcp" has
  // already gone to the front end.
  for (const std::string& a : args)
    if (a == "--mcp") {
      runners.mcp_bridge();
      return 0;
    }
  // A mistyped word is the command line's error, not a window.
  if (!args.empty() && is_command_like_word(args[0])) return runners.front_end();
  GuiStart start = parse_gui_options(args);
  // ALLOW_APP_EXIT lets a window close for real in this mode instead of hiding in the tray.
  if (start.crash_report_file) {
    set_explicit_crash_dialog_file(*start.crash_report_file);
    CRASH_DIALOG_ONLY_MODE = true;
    desktop_tray::ALLOW_APP_EXIT = true;
  }
  return runners.graphical(std::move(start));
}

}  // namespace wevi_zivara_app_lib::startup
