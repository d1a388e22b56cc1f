// The process entry: one executable, five modes. The mode is chosen once from
// the command line, in this order: the crash watchdog ("--crash-watchdog"
// anywhere), the command-line front end (one of its words first), the MCP
// stdio bridge ("--mcp" anywhere), the command line again for any other
// word-shaped first argument (its error), then the graphical application
// with the options parsed here.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup/handoff/handoff.hpp"
#include "proto/url/launch_uri.hpp"

namespace wevi_zivara_app_lib::startup {

// The process shows only the crash dialog; only ever set.
extern std::atomic<bool> CRASH_DIALOG_ONLY_MODE;
// The crash report file named after "--crash-dialog": stored at most once.
void set_explicit_crash_dialog_file(std::filesystem::path file);
std::optional<std::filesystem::path> explicit_crash_dialog_file();

// The graphical options handed to the setup step.
struct GuiLaunchOptions {
  std::vector<std::string> package_paths;
  std::optional<wevi_proto::url::ZivaraAppLaunchUri> launch;
  bool crash_dialog_mode = false;
  bool start_hidden = false;
  bool login_window_agent = false;
  friend bool operator==(const GuiLaunchOptions&, const GuiLaunchOptions&) = default;
};

// What the graphical start-up receives besides the options.
struct GuiStart {
  GuiLaunchOptions options;
  bool relaunch = false;  // "--ota-relaunch" or "--relaunch-elevated"
  std::optional<std::string> crash_report_file;
  std::vector<std::string> arguments;  // after the program name, as given
};

// One or more decimal digits with an optional leading "+", at most 4294967295.
std::optional<std::uint32_t> parse_parent_pid(std::string_view text);

// The first arguments that run the command-line front end.
bool is_front_end_word(std::string_view first);
// A first argument shaped as a command word (an ASCII letter, then letters,
// digits, "-" and "_"), which the window has no use for: without "--mcp" it
// goes to the command line too, which names the words it knows.
bool is_command_like_word(std::string_view first);

// The graphical options from the arguments after the program name.
GuiStart parse_gui_options(std::span<const std::string> args,
                           const std::function<bool(const std::string&)>& regular_file = is_regular_file);

// What each mode runs; the entry decides which one.
struct ModeRunners {
  std::function<void(std::uint32_t parent_pid, const std::string& path)> crash_watchdog;
  std::function<int()> front_end;  // its exit status
  std::function<void()> mcp_bridge;
  std::function<int(GuiStart)> graphical;  // the exit status of the graphical run
};

// The mode choice over the arguments after the program name; the process's
// exit status. In crash-dialog mode the flags above and `ALLOW_APP_EXIT` are
// set before the graphical runner starts.
int run(std::span<const std::string> args, const ModeRunners& runners);

}  // namespace wevi_zivara_app_lib::startup
