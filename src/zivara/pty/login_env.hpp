#pragma once
// The login environment of terminal sessions: the user's home, shell and name, a UTF-8
// locale, the "hydrated" search path, the checks of extra variables, the shells on this
// machine and two /proc probes. The process environment is a parameter (`ProcessEnv`),
// so callers and tests choose what the helpers see; every call blocks its thread.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wevi_zivara::pty {

namespace fs = std::filesystem;

// A snapshot of what the helpers read from the process: its environment variables (raw
// bytes, not necessarily UTF-8), the effective user id (for the password database and the
// default multiplexer folder) and the path of the running executable when known.
struct ProcessEnv {
  std::map<std::string, std::string> vars;
  uid_t uid = 0;
  std::optional<fs::path> exe_path;

  static ProcessEnv current();
  std::optional<std::string_view> get(std::string_view name) const;
};

struct UserHomeShell {
  fs::path home;
  fs::path shell;
  std::string user;
};

// Never fails: falls back to the password entry, "/bin/bash", "/bin/sh", "/tmp", "user".
UserHomeShell resolve_user_home_and_shell(const ProcessEnv& env, std::optional<std::string_view> requested_shell);

// LANG when it names a UTF-8 locale, else "C.UTF-8".
std::string ensure_utf8_locale(const ProcessEnv& env);

// Tool folders under `home` and the system folders that exist, the newest nvm node, then
// the rest of PATH; joined with ':'.
std::string build_hydrated_path(const ProcessEnv& env, const fs::path& home);

using ExtraEnv = std::map<std::string, std::string>;

// "INVALID_ARGUMENT: environment variable keys and values must not contain NUL bytes".
std::expected<void, std::string> validate_extra_env_no_nul(const ExtraEnv& env);

// The name (trimmed, any ASCII case) is one that changes how programs load or start.
bool is_dangerous_extra_env_key(std::string_view name);

// The extra variables a session may set: trimmed non-empty names without '=' or NUL, no
// NUL in the value, not dangerous.
std::vector<std::pair<std::string, std::string>> usable_extra_env(const ExtraEnv& env);

// The shell's base name when it is an ordinary UTF-8 name, else "sh".
std::string shell_label_of(const fs::path& shell);

struct AvailableShells {
  std::vector<std::string> shells;
  std::string default_shell;
};
AvailableShells list_available_shells(const ProcessEnv& env);

// /proc/<pid>/cwd as text, or none.
std::optional<std::string> probe_process_cwd(std::uint32_t pid);
// The command name of the terminal's foreground process group of `pid`, else `fallback`.
std::string probe_foreground_cmd(std::uint32_t pid, std::string_view fallback);

// How the session's processes change the host environment.
enum class LaunchRole { LoginShell, MuxServer, MuxClient };

struct LoginSettings {
  UserHomeShell user;
  std::optional<fs::path> terminfo_dir;  // the multiplexer's own terminfo, when it has one
};

// The environment ("NAME=value" entries) of a process started for a session.
std::vector<std::string> login_environment(const ProcessEnv& env, LaunchRole role, const LoginSettings& settings,
                                           const ExtraEnv& extra);

}  // namespace wevi_zivara::pty
