#include "zivara/pty/mux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "proto/unicode/utf8.hpp"
#include "zivara/pty/file_text.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/vault/data_dir.hpp"
#include "zivara/vault/os.hpp"

extern char** environ;

namespace wevi_zivara::pty {

namespace {

namespace unicode = wevi_proto::unicode;
using platform_pty::ChildLaunch;
using platform_pty::DiscoveredMuxSession;
using platform_pty::MuxBinding;
using platform_pty::MuxLimits;

constexpr std::string_view kSocketName = "wevi-mux.sock";
constexpr std::size_t kTitleChars = 64;

bool names_anything(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

void remove_quietly(const fs::path& p) { ::unlink(p.c_str()); }

std::vector<std::string> inherited_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

struct CommandOutcome {
  bool ok = false;  // started, ended within the limit, exit status 0
  std::string out;  // standard output when captured
};

// Runs the binary with a time limit; on expiry its process group is killed.
CommandOutcome run_mux_command(const fs::path& binary, std::vector<std::string> args, std::chrono::milliseconds limit,
                               bool capture, std::optional<std::vector<std::string>> envp = std::nullopt,
                               std::optional<fs::path> cwd = std::nullopt) {
  CommandOutcome outcome;
  int pipe_fds[2] = {-1, -1};
  if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return outcome;
  ChildLaunch launch_args;
  launch_args.program = binary.string();
  launch_args.argv = {binary.string()};
  launch_args.argv.insert(launch_args.argv.end(), std::make_move_iterator(args.begin()),
                          std::make_move_iterator(args.end()));
  launch_args.envp = envp ? std::move(*envp) : inherited_environment();
  launch_args.cwd = std::move(cwd);
  launch_args.stdout_fd = pipe_fds[1];
  const auto pid = platform_pty::start_child(launch_args);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (!pid) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return outcome;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  int out_fd = pipe_fds[0];
  bool exited = false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exited || out_fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {exited ? -1 : pidfd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (fds[0].revents != 0) {
      char buf[4096];
      const ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n > 0) {
        outcome.out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(out_fd);
        out_fd = -1;
      }
    }
    if (fds[1].revents != 0 || (pidfd < 0 && !exited)) {
      const pid_t done = ::waitpid(*pid, &status, pidfd < 0 ? WNOHANG : 0);
      if (done == *pid) exited = true;
    }
  }
  if (!exited) {
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd >= 0) ::close(out_fd);
  if (pidfd >= 0) ::close(pidfd);
  outcome.ok = exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

// tmux expands formats in window names: every '#' is doubled to stay literal.
std::string literal_title(std::string_view title) {
  std::string out;
  for (char c : title) {
    out.push_back(c);
    if (c == '#') out.push_back('#');
  }
  return out;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool valid_session_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

// tmux takes a bare session target as a prefix or pattern when no session has that exact
// name, so a gone session's commands would reach another one; "=" asks for the exact name.
std::string exact_target(std::string_view session_name) { return "=" + std::string(session_name); }

void warn(const PtyHost& host, std::string_view message) {
  if (host.diag) host.diag("WARN", "wevi_zivara::pty::mux", message);
}

}  // namespace

std::string first_scalar_values(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) i += unicode::decode_at(text, i).len;
  return std::string(text.substr(0, i));
}

std::vector<fs::path> default_mux_candidates(const ProcessEnv& env) {
  std::vector<fs::path> out;
  if (const auto v = env.get("WEVI_MUX_BIN"); v && unicode::is_valid_utf8(*v)) {
    const std::string_view trimmed = unicode::trim_white_space(*v);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  if (env.exe_path && env.exe_path->has_parent_path()) {
    const fs::path d = env.exe_path->parent_path();
    out.push_back(d / "wevi-mux" / "wevi-mux");
    out.push_back(d / "wevi-mux");
    if (d.has_parent_path() && d.parent_path() != d) {
      const fs::path u = d.parent_path();
      out.push_back(u / "Helpers" / "wevi-mux" / "wevi-mux");
      out.push_back(u / "Resources" / "wevi-mux" / "wevi-mux");
    }
  }
  for (const char* p :
       {"/usr/local/bin/wevi-mux", "/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux", "/bin/tmux"}) {
    out.emplace_back(p);
  }
  return out;
}

std::optional<MuxBinaryInfo> probe_mux_binary_uncached(const std::vector<fs::path>& candidates,
                                                       const MuxLimits& limits) {
  for (const auto& candidate : candidates) {
    if (!names_regular_file(candidate)) continue;
    const CommandOutcome run = run_mux_command(candidate, {"-V"}, limits.version, true);
    if (!run.ok) continue;
    const std::string text = unicode::from_utf8_lossy(run.out);
    const std::string_view trimmed = unicode::trim_white_space(text);
    if (trimmed.empty()) continue;
    std::string_view version = trimmed;
    const std::size_t space = trimmed.find_first_of(" \t\r\n");
    if (space != std::string_view::npos) {
      std::string_view rest = unicode::trim_white_space(trimmed.substr(space));
      version = rest.substr(0, rest.find_first_of(" \t\r\n"));
    }
    MuxBinaryInfo info{candidate, "wevi-mux " + std::string(unicode::trim_white_space(version)), std::nullopt};
    const fs::path dir = candidate.parent_path();
    if (names_directory(dir / "terminfo")) {
      info.terminfo_dir = dir / "terminfo";
    } else if (names_directory(dir.parent_path() / "Resources" / "wevi-mux" / "terminfo")) {
      info.terminfo_dir = dir.parent_path() / "Resources" / "wevi-mux" / "terminfo";
    }
    return info;
  }
  return std::nullopt;
}

MuxBinaryProbe::MuxBinaryProbe(std::vector<fs::path> candidates, MuxLimits limits)
    : candidates_(std::move(candidates)), limits_(limits) {}

std::optional<MuxBinaryInfo> MuxBinaryProbe::get() {
  std::call_once(once_, [this] { result_ = probe_mux_binary_uncached(candidates_, limits_); });
  return result_;
}

MuxBinaryProbe& process_mux_probe() {
  static MuxBinaryProbe probe(default_mux_candidates(ProcessEnv::current()));
  return probe;
}

std::optional<MuxBinaryInfo> probe_wevi_mux_binary() { return process_mux_probe().get(); }

PtyHost production_pty_host(std::function<void(std::string_view, std::string_view, std::string_view)> diag) {
  PtyHost host;
  host.env = ProcessEnv::current();
  host.mux = &process_mux_probe();
  host.clock = &rt::system_clock();
  host.diag = std::move(diag);
  return host;
}

fs::path resolve_default_mux_dir(const ProcessEnv& env, const std::optional<fs::path>& base) {
  if (base) return *base / "wevi-mux";
  if (const auto home = env.get("HOME")) return fs::path(*home) / ".wevivm" / "wevi-mux";
  const auto tmp = env.get("TMPDIR");
  return fs::path(tmp ? std::string(*tmp) : std::string("/tmp")) / fmt::format("wevi-mux-{}", env.uid);
}

Result<void> prepare_private_mux_dir(const fs::path& mux_dir, uid_t uid) {
  (void)vault::create_private_dirs(mux_dir);
  // Tighten a folder of ours that exists with wider bits; anything else fails the check.
  struct stat st{};
  if (::lstat(mux_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
    while (::chmod(mux_dir.c_str(), 0700) != 0 && errno == EINTR) {
    }
  }
  return vault::check_private_directory(mux_dir, uid);
}

std::string quote_for_shell(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string mux_wrapper_command(std::string_view shell_path, std::string_view shell_label, std::string_view exit_path) {
  const bool login = shell_label == "bash" || shell_label == "fish" || shell_label == "zsh" || shell_label == "ksh";
  return fmt::format(
      "umask 022; ulimit -Sn 65536 2>/dev/null || ulimit -Sn 10240 2>/dev/null || true; unset TMUX TMUX_PANE; "
      "export WEVI_IN_MUX=1; {}{}; rc=$?; printf '%s' \"$rc\" > {}; exit \"$rc\"",
      quote_for_shell(unicode::from_utf8_lossy(shell_path)), login ? " -l" : "",
      quote_for_shell(unicode::from_utf8_lossy(exit_path)));
}

std::string mux_session_conf_text(std::string_view default_terminal, std::string_view default_command) {
  // Inside the double quotes tmux treats '\' and '"' as escapes and expands $NAME, which
  // would eat the wrapper's "$rc": all three are escaped.
  std::string escaped;
  for (char c : default_command) {
    if (c == '\\' || c == '"' || c == '$') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return fmt::format(
      "set -g prefix C-]\n"
      "unbind C-b\n"
      "set -g status off\n"
      "set -g set-titles on\n"
      "set -g set-titles-string \"#{{window_name}}\"\n"
      "set -g automatic-rename off\n"
      "set -g allow-rename off\n"
      "set -g default-command \"{}\"\n"
      "set -g default-terminal \"{}\"\n"
      "set -g window-size latest\n"
      "set -g history-limit 50000\n"
      "set -g destroy-unattached off\n"
      "set -g remain-on-exit off\n"
      "set -g escape-time 0\n"
      "set -g bell-action any\n"
      "set -g visual-bell off\n"
      "set -g set-clipboard on\n"
      "set -ga terminal-overrides \",*:Ms=\\\\E]52;%p1%s;%p2%s\\\\007\"\n"
      "bind -Tcopy-mode WheelUpPane {{ select-pane; send -N1 -X scroll-up }}\n"
      "bind -Tcopy-mode WheelDownPane {{ select-pane; send -N1 -X scroll-down }}\n"
      "bind -Tcopy-mode-vi WheelUpPane {{ select-pane; send -N1 -X scroll-up }}\n"
      "bind -Tcopy-mode-vi WheelDownPane {{ select-pane; send -N1 -X scroll-down }}\n",
      escaped, default_terminal);
}

Result<void> write_mux_session_conf(const fs::path& conf_path, std::string_view default_terminal,
                                    std::string_view default_command) {
  const std::string text = mux_session_conf_text(default_terminal, default_command);
  if (conf_path.has_parent_path()) {
    const fs::path parent = conf_path.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    while (::chmod(parent.c_str(), 0700) != 0 && errno == EINTR) {
    }
  }
  const int fd = ::open(conf_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("unable to create mux config {}: {}", conf_path.string(), vault::system_error_text(errno)));
  }
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n == 0 ? "failed to write whole buffer" : vault::system_error_text(errno);
      ::close(fd);
      return std::unexpected("unable to write mux config: " + why);
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

std::string mux_terminal_type(const MuxBinaryInfo& bin) {
  if (bin.terminfo_dir && (names_regular_file(*bin.terminfo_dir / "74/tmux-256color") ||
                           names_regular_file(*bin.terminfo_dir / "t/tmux-256color"))) {
    return "tmux-256color";
  }
  for (const char* p : {"/usr/share/terminfo/74/tmux-256color", "/usr/share/terminfo/t/tmux-256color",
                        "/lib/terminfo/t/tmux-256color", "/opt/homebrew/opt/ncurses/share/terminfo/74/tmux-256color"}) {
    if (names_regular_file(p)) return "tmux-256color";
  }
  return "xterm-256color";
}

namespace platform_pty {

std::optional<DiscoveredMuxSession> parse_mux_session_line(std::string_view line, std::uint64_t now_ms) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t tab = line.find('\t');
    fields.push_back(unicode::trim_white_space(line.substr(0, tab)));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  if (fields.size() < 8) return std::nullopt;
  if (!valid_session_name(fields[0])) return std::nullopt;
  DiscoveredMuxSession s;
  s.session_name = std::string(fields[0]);
  const std::uint64_t created = parse_unsigned<std::uint64_t>(fields[1]).value_or(0);
  if (created == 0) {
    s.created_at_ms = now_ms;
  } else {
    s.created_at_ms = created > std::numeric_limits<std::uint64_t>::max() / 1000
                          ? std::numeric_limits<std::uint64_t>::max()
                          : created * 1000;
  }
  if (!fields[2].empty() && fields[2] != fields[0]) s.title = std::string(fields[2]);
  s.pane_pid = parse_unsigned<std::uint32_t>(fields[3]).value_or(0);
  s.current_command = std::string(fields[4]);
  s.shell = s.current_command.empty() ? "zsh" : s.current_command;
  s.cwd = std::string(fields[5]);
  s.cols = std::clamp<std::uint16_t>(parse_unsigned<std::uint16_t>(fields[6]).value_or(80), 20, 400);
  s.rows = std::clamp<std::uint16_t>(parse_unsigned<std::uint16_t>(fields[7]).value_or(24), 6, 200);
  return s;
}

}  // namespace platform_pty

Result<platform_pty::PtyChild> spawn_attach_client_on_pty(const PtyHost& host, const MuxBinaryInfo& bin,
                                                          const fs::path& socket, const fs::path& conf,
                                                          const fs::path& exit, std::string_view session_name,
                                                          std::uint16_t cols, std::uint16_t rows,
                                                          const UserHomeShell& user, const fs::path& cwd) {
  ChildLaunch launch_args;
  launch_args.program = bin.path.string();
  launch_args.argv = {bin.path.string(), "-S", socket.string(), "attach-session", "-t", exact_target(session_name)};
  launch_args.envp = login_environment(host.env, LaunchRole::MuxClient, LoginSettings{user, bin.terminfo_dir}, {});
  launch_args.cwd = cwd;
  MuxBinding binding{bin.path, socket, conf, exit, std::string(session_name), host.limits};
  return platform_pty::start_on_new_pty(
      cols, rows, std::move(launch_args), std::move(binding),
      [&](const std::string& e) { return fmt::format("failed to attach wevi-mux session {}: {}", session_name, e); });
}

std::optional<SpawnedPty> start_session_in_mux(const PtyHost& host, const fs::path& mux_dir,
                                               std::string_view session_name, std::optional<std::string_view> title,
                                               std::uint16_t cols, std::uint16_t rows, const fs::path& cwd,
                                               const UserHomeShell& user, std::string_view shell_label,
                                               const ExtraEnv& extra_env) {
  if (host.mux == nullptr) return std::nullopt;
  const auto bin = host.mux->get();
  if (!bin) return std::nullopt;
  if (auto private_dir = prepare_private_mux_dir(mux_dir, host.env.uid); !private_dir) {
    warn(host, "not using the terminal multiplexer: " + private_dir.error());
    return std::nullopt;
  }
  const fs::path sock = mux_dir / kSocketName;
  const fs::path conf = mux_dir / (std::string(session_name) + ".conf");
  const fs::path exit = mux_dir / (std::string(session_name) + ".exit");
  remove_quietly(exit);
  const std::string wrapper = mux_wrapper_command(user.shell.string(), shell_label, exit.string());
  if (!write_mux_session_conf(conf, mux_terminal_type(*bin), wrapper)) return std::nullopt;

  const std::string window = literal_title(first_scalar_values(title ? *title : shell_label, kTitleChars));
  std::vector<std::string> args = {"-f",          conf.string(),
                                   "-S",          sock.string(),
                                   "new-session", "-d",
                                   "-s",          std::string(session_name),
                                   "-n",          window,
                                   "-x",          std::to_string(cols),
                                   "-y",          std::to_string(rows),
                                   "-c",          unicode::from_utf8_lossy(cwd.string())};
  for (const auto& [k, v] : usable_extra_env(extra_env)) {
    args.push_back("-e");
    args.push_back(k + "=" + v);
  }
  args.insert(args.end(), {"/bin/sh", "-c", wrapper});
  const auto server_env =
      login_environment(host.env, LaunchRole::MuxServer, LoginSettings{user, bin->terminfo_dir}, {});
  if (run_mux_command(bin->path, std::move(args), host.limits.command, false, server_env, cwd).ok) {
    const CommandOutcome pane = run_mux_command(
        bin->path,
        {"-S", sock.string(), "display-message", "-p", "-t", exact_target(session_name) + ":", "#{pane_pid}"},
        host.limits.command, true);
    const std::string pane_text = unicode::from_utf8_lossy(pane.out);
    const auto pane_pid = pane.ok ? parse_unsigned<std::uint32_t>(unicode::trim_white_space(pane_text)) : std::nullopt;
    auto client = spawn_attach_client_on_pty(host, *bin, sock, conf, exit, session_name, cols, rows, user, cwd);
    if (client) {
      return SpawnedPty{std::string(shell_label), std::move(client->control),
                        pane_pid.value_or(static_cast<std::uint32_t>(client->pid)), std::move(client->reader)};
    }
    run_mux_command(bin->path, {"-S", sock.string(), "kill-session", "-t", exact_target(session_name)},
                    host.limits.command, false);
  }
  remove_quietly(conf);
  return std::nullopt;
}

Result<SpawnedPty> attach_existing_mux_session(const PtyHost& host, const fs::path& mux_dir,
                                               std::string_view session_name, std::uint16_t cols, std::uint16_t rows,
                                               std::string_view shell_label, std::uint32_t pane_pid) {
  const auto bin = host.mux ? host.mux->get() : std::nullopt;
  if (!bin) return std::unexpected("wevi-mux binary unavailable");
  const fs::path sock = mux_dir / kSocketName;
  const fs::path conf = mux_dir / (std::string(session_name) + ".conf");
  const fs::path exit = mux_dir / (std::string(session_name) + ".exit");
  const UserHomeShell user = resolve_user_home_and_shell(host.env, std::nullopt);
  auto client = spawn_attach_client_on_pty(host, *bin, sock, conf, exit, session_name, cols, rows, user, user.home);
  if (!client) return std::unexpected(client.error());
  return SpawnedPty{std::string(shell_label), std::move(client->control),
                    pane_pid != 0 ? pane_pid : static_cast<std::uint32_t>(client->pid), std::move(client->reader)};
}

std::vector<DiscoveredMuxSession> discover_live_mux_sessions(const PtyHost& host, const fs::path& mux_dir) {
  std::vector<DiscoveredMuxSession> out;
  const fs::path sock = mux_dir / kSocketName;
  if (!names_anything(sock)) return out;
  const auto bin = host.mux ? host.mux->get() : std::nullopt;
  if (!bin) return out;
  if (auto private_dir = vault::check_private_directory(mux_dir, host.env.uid); !private_dir) {
    warn(host, "not listing terminal multiplexer sessions: " + private_dir.error());
    return out;
  }
  const CommandOutcome list = run_mux_command(
      bin->path,
      {"-S", sock.string(), "list-sessions", "-F",
       "#{session_name}\t#{session_created}\t#{window_name}\t#{pane_pid}\t#{pane_current_command}\t#{pane_current_"
       "path}\t#{window_width}\t#{window_height}"},
      host.limits.command, true);
  if (!list.ok) return out;
  const std::uint64_t now_ms = (host.clock ? *host.clock : rt::system_clock()).unix_millis();
  const std::string text = unicode::from_utf8_lossy(list.out);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto s = platform_pty::parse_mux_session_line(line, now_ms)) out.push_back(std::move(*s));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::string> open_local_co_view(const PtyHost& host, const fs::path& mux_dir, std::string_view session_name) {
  if (!valid_session_name(session_name)) return std::unexpected("invalid session id");
  const auto bin = host.mux ? host.mux->get() : std::nullopt;
  if (!bin) return std::unexpected("local terminal co-viewing requires wevi-mux session server");
  const fs::path sock = mux_dir / kSocketName;
  if (!names_anything(sock)) return std::unexpected("wevi-mux socket is not active for this session");
  const std::string terminfo =
      bin->terminfo_dir ? "TERMINFO=" + quote_for_shell(unicode::from_utf8_lossy(bin->terminfo_dir->string())) + " "
                        : std::string();
  const std::string command =
      fmt::format("{}{} -S {} attach-session -f ignore-size -t {}", terminfo,
                  quote_for_shell(unicode::from_utf8_lossy(bin->path.string())),
                  quote_for_shell(unicode::from_utf8_lossy(sock.string())), quote_for_shell(session_name));
  static constexpr std::pair<const char*, const char*> kEmulators[] = {
      {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"},
      {"xfce4-terminal", "-e"},      {"kitty", "-e"},          {"alacritty", "-e"}};
  std::vector<std::string> envp;
  for (const auto& [k, v] : host.env.vars) envp.push_back(k + "=" + v);
  for (const auto& [program, flag] : kEmulators) {
    ChildLaunch launch_args;
    launch_args.program = program;
    launch_args.argv = {program, flag, "/bin/sh", "-c", command};
    launch_args.envp = envp;
    const auto pid = platform_pty::start_child(launch_args);
    if (!pid) continue;
    std::thread([p = *pid] {
      pthread_setname_np(pthread_self(), "wevi-coview-reap");
      while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return std::string(program);
  }
  return std::unexpected("no local graphical terminal emulator found on host");
}

TerminalMuxInfo probe_terminal_mux_info(const PtyHost& host, const std::optional<fs::path>& mux_dir) {
  const fs::path dir = mux_dir ? *mux_dir : resolve_default_mux_dir(host.env, std::nullopt);
  TerminalMuxInfo info;
  const auto bin = host.mux ? host.mux->get() : std::nullopt;
  info.backend = bin ? "wevi-mux" : "native-pty";
  info.socket_path = dir / kSocketName;
  info.shells = list_available_shells(host.env);
  if (bin) {
    info.version = bin->version_label;
    info.binary = bin->path;
    info.display_present = host.env.get("DISPLAY").has_value() || host.env.get("WAYLAND_DISPLAY").has_value();
  }
  return info;
}

void mux_resize_window(const MuxBinding& b, std::uint16_t cols, std::uint16_t rows) {
  run_mux_command(b.binary,
                  {"-S", b.socket.string(), "resize-window", "-t", exact_target(b.session_name) + ":0", "-x",
                   std::to_string(cols), "-y", std::to_string(rows)},
                  b.limits.command, false);
}

void mux_rename_window(const MuxBinding& b, std::string_view title) {
  run_mux_command(
      b.binary,
      {"-S", b.socket.string(), "rename-window", "-t", exact_target(b.session_name) + ":0", literal_title(title)},
      b.limits.command, false);
}

void mux_terminate_session(const MuxBinding& b) {
  run_mux_command(b.binary, {"-S", b.socket.string(), "kill-session", "-t", exact_target(b.session_name)},
                  b.limits.command, false);
  remove_quietly(b.conf);
  remove_quietly(b.exit);
}

}  // namespace wevi_zivara::pty
