// Session lock state through loginctl, and sleep or hibernation through systemctl/loginctl.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <thread>

#include "app/desktop_host/desktop.hpp"
#include "app/desktop_host/runner.hpp"
#include "app/desktop_host/text_util.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

namespace {

std::expected<std::string, std::string> read_whole(const std::filesystem::path& p) {
  auto bytes = wevi_zivara::vault::read_whole_file(p);
  if (!bytes) return std::unexpected(std::string(std::strerror(bytes.error())));
  return std::string(bytes->begin(), bytes->end());
}

std::optional<bool> ask_loginctl(const HostEnv& env, std::vector<std::string> args, std::chrono::nanoseconds timeout) {
  const auto out = run_command_stdout_bounded(env, "loginctl", args, timeout, kLoginctlMaxBytes);
  if (!out) return std::nullopt;
  return parse_loginctl_locked_hint(wevi_proto::unicode::from_utf8_lossy(*out));
}

// loginctl asks the login manager over the system bus, so without one it can only fail; checking
// first spares two program starts (~20 ms) on every request that is checked against the lock.
bool system_bus_present(const HostEnv& env) {
  if (env.raw("DBUS_SYSTEM_BUS_ADDRESS")) return true;
  std::error_code ec;
  return std::filesystem::exists(env.system_bus_socket, ec);
}

bool run_power_command(const HostEnv& env, std::string_view program, const std::string& action) {
  // Bounded like every other program: a hanging systemctl must not keep the request pending.
  return run_command(env, {std::string(program), {action}, std::chrono::seconds(60), 0, std::nullopt}).succeeded();
}

}  // namespace

std::optional<bool> LinuxDesktop::query_session_lock_state() {
  const bool desktop = has_display_server(env_) || non_empty_env(env_, "XDG_SESSION_ID").has_value();
  if (system_bus_present(env_)) {
    if (const auto v =
            ask_loginctl(env_, {"show-session", "auto", "-p", "LockedHint", "--value"}, program_times.loginctl))
      return v;
    if (const auto id = non_empty_env(env_, "XDG_SESSION_ID"))
      if (const auto v = ask_loginctl(env_, {"show-session", *id, "-p", "LockedHint"}, program_times.loginctl))
        return v;
  }
  if (desktop) return false;
  return std::nullopt;
}

std::expected<std::string, std::string> LinuxDesktop::schedule_linux_power_suspend(bool hibernate) {
  std::lock_guard lock(power_->mutex);
  if (power_->pending_answer) return *power_->pending_answer;  // one request at a time

  const auto state = read_whole(env_.sysfs_root / "power" / "state");
  if (!state)
    return std::unexpected("CAPABILITY_UNSUPPORTED: unable to read /sys/power/state on Linux host: " + state.error());
  const auto disk = read_whole(env_.sysfs_root / "power" / "disk");
  const auto words = split_whitespace(*state);
  auto listed = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  if (hibernate) {
    if (!listed("disk") || (disk && disk->find("[disabled]") != std::string::npos))
      return std::unexpected(
          "CAPABILITY_UNSUPPORTED: Linux kernel /sys/power/state does not support hibernation ('disk') on this host "
          "(swap/resume may not be configured)");
  } else if (!listed("mem") && !listed("freeze") && !listed("standby")) {
    return std::unexpected(
        "CAPABILITY_UNSUPPORTED: Linux kernel /sys/power/state does not support system sleep ('mem'/'freeze') on "
        "this host");
  }
  if (!command_exists(env_, "systemctl") && !command_exists(env_, "loginctl"))
    return std::unexpected(
        "CAPABILITY_UNSUPPORTED: neither systemctl nor loginctl is available to trigger power suspend");

  const std::string action = hibernate ? "hibernate" : "suspend";
  const std::string answer = fmt::format("scheduled Linux {} (800ms flush delay)", hibernate ? "hibernate" : "sleep");
  try {
    std::thread([power = power_, env = env_, action] {
      pthread_setname_np(pthread_self(), "wevi-linux-pwr");
      std::this_thread::sleep_for(kPowerDelay);  // lets the answer reach the controller first
      if (!run_power_command(env, "systemctl", action)) run_power_command(env, "loginctl", action);
      std::lock_guard lock(power->mutex);
      power->pending_answer.reset();
    }).detach();
    power_->pending_answer = answer;
  } catch (...) {
    // No thread: nothing runs; the answer stands as for a command that failed silently.
  }
  return answer;
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
