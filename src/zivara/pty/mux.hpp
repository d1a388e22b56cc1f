#pragma once
// The private terminal multiplexer (a tmux build): finding its binary, starting sessions
// in it with a wrapper that records the shell's exit code, attaching clients on new
// pseudo-terminals, listing and adopting live sessions, local co-view and its side of the
// control operations. Every multiplexer command runs with a time limit (MuxLimits); one
// that overruns is killed and counts as failed. The multiplexer folder must be a private
// directory of ours, else the multiplexer is not used there.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zivara/pty/platform_pty.hpp"

namespace wevi_zivara::pty {

struct MuxBinaryInfo {
  fs::path path;
  std::string version_label;  // "wevi-mux " + version
  std::optional<fs::path> terminfo_dir;
};

// Candidates in order: WEVI_MUX_BIN, next to the executable, then the fixed paths.
std::vector<fs::path> default_mux_candidates(const ProcessEnv& env);

// Runs "-V" on each candidate in order; the first that answers wins.
std::optional<MuxBinaryInfo> probe_mux_binary_uncached(const std::vector<fs::path>& candidates,
                                                       const platform_pty::MuxLimits& limits);

// The probe's result, found once per instance (concurrent first callers wait for it) and
// kept, "none found" included.
class MuxBinaryProbe {
 public:
  MuxBinaryProbe(std::vector<fs::path> candidates, platform_pty::MuxLimits limits = {});
  std::optional<MuxBinaryInfo> get();

 private:
  std::vector<fs::path> candidates_;
  platform_pty::MuxLimits limits_;
  std::once_flag once_;
  std::optional<MuxBinaryInfo> result_;
};

// The process-wide probe over the real environment's candidates.
MuxBinaryProbe& process_mux_probe();
std::optional<MuxBinaryInfo> probe_wevi_mux_binary();

// The real process: its environment, the process-wide probe, the system clock, the
// default limits and the given diagnostic sink.
PtyHost production_pty_host(std::function<void(std::string_view, std::string_view, std::string_view)> diag);

// base/"wevi-mux"; without a base HOME/.wevivm/wevi-mux, else $TMPDIR (or /tmp)/wevi-mux-<uid>.
fs::path resolve_default_mux_dir(const ProcessEnv& env, const std::optional<fs::path>& base);

// Makes `mux_dir` (mode 0700) and checks it is a private directory of `uid`.
Result<void> prepare_private_mux_dir(const fs::path& mux_dir, uid_t uid);

// The text in single quotes for /bin/sh.
std::string quote_for_shell(std::string_view text);
// The session's wrapper command for /bin/sh -c.
std::string mux_wrapper_command(std::string_view shell_path, std::string_view shell_label, std::string_view exit_path);
// The 22 configuration lines (mode 0600 file).
std::string mux_session_conf_text(std::string_view default_terminal, std::string_view default_command);
Result<void> write_mux_session_conf(const fs::path& conf_path, std::string_view default_terminal,
                                    std::string_view default_command);
// "tmux-256color" when its terminfo entry exists, else "xterm-256color".
std::string mux_terminal_type(const MuxBinaryInfo& bin);

// The first `n` Unicode scalar values of the text (invalid bytes count as one each).
std::string first_scalar_values(std::string_view text, std::size_t n);

namespace platform_pty {

struct DiscoveredMuxSession {
  std::string session_name;
  std::string shell;
  std::string current_command;
  std::string cwd;
  std::optional<std::string> title;
  std::uint64_t created_at_ms = 0;
  std::uint32_t pane_pid = 0;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// One line of list-sessions output; none when it is not a usable session.
std::optional<DiscoveredMuxSession> parse_mux_session_line(std::string_view line, std::uint64_t now_ms);

}  // namespace platform_pty

// The multiplexer path of spawn_native_pty; none when nothing was started there.
std::optional<SpawnedPty> start_session_in_mux(const PtyHost& host, const fs::path& mux_dir,
                                               std::string_view session_name, std::optional<std::string_view> title,
                                               std::uint16_t cols, std::uint16_t rows, const fs::path& cwd,
                                               const UserHomeShell& user, std::string_view shell_label,
                                               const ExtraEnv& extra_env);

Result<platform_pty::PtyChild> spawn_attach_client_on_pty(const PtyHost& host, const MuxBinaryInfo& bin,
                                                          const fs::path& socket, const fs::path& conf,
                                                          const fs::path& exit, std::string_view session_name,
                                                          std::uint16_t cols, std::uint16_t rows,
                                                          const UserHomeShell& user, const fs::path& cwd);

Result<SpawnedPty> attach_existing_mux_session(const PtyHost& host, const fs::path& mux_dir,
                                               std::string_view session_name, std::uint16_t cols, std::uint16_t rows,
                                               std::string_view shell_label, std::uint32_t pane_pid);

std::vector<platform_pty::DiscoveredMuxSession> discover_live_mux_sessions(const PtyHost& host,
                                                                           const fs::path& mux_dir);

Result<std::string> open_local_co_view(const PtyHost& host, const fs::path& mux_dir, std::string_view session_name);

struct TerminalMuxInfo {
  std::string backend;  // "wevi-mux" or "native-pty"
  fs::path socket_path;
  AvailableShells shells;
  std::optional<std::string> version;
  std::optional<fs::path> binary;
  bool display_present = false;
};
TerminalMuxInfo probe_terminal_mux_info(const PtyHost& host, const std::optional<fs::path>& mux_dir);

// The multiplexer side of the control operations; outcomes are ignored.
void mux_resize_window(const platform_pty::MuxBinding& b, std::uint16_t cols, std::uint16_t rows);
void mux_rename_window(const platform_pty::MuxBinding& b, std::string_view title);
void mux_terminate_session(const platform_pty::MuxBinding& b);

}  // namespace wevi_zivara::pty
