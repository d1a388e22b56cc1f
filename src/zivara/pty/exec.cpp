#include "zivara/pty/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "zivara/pty/file_text.hpp"
#include "zivara/pty/filters.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara::pty {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::optional<std::string> percent_value(std::string_view name, const fs::path& home, const ProcessEnv& env) {
  if (auto exact = env.get(name)) return std::string(*exact);
  for (const auto& [key, value] : env.vars)
    if (ascii_iequal(key, name)) return value;
  if (ascii_iequal(name, "HOME") || ascii_iequal(name, "USERPROFILE")) return home.string();
  return std::nullopt;
}

std::string resolve_in_path(const std::string& program, const std::vector<std::string>& envp) {
  if (program.find('/') != std::string::npos) return program;
  std::string_view path = "/usr/bin:/bin";
  for (const auto& e : envp)
    if (e.starts_with("PATH=")) path = std::string_view(e).substr(5);
  while (true) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0 && !is_dir(candidate)) return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return program;
}

struct Capture {
  std::string bytes;
  bool truncated = false;
  bool open = true;
  int fd = -1;
};

// Reads what the pipe has now; false at end of input or a read error.
void drain(Capture& c, std::size_t limit) {
  char buf[8192];
  while (c.open) {
    const ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = limit - std::min(limit, c.bytes.size());
      c.bytes.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) > room) c.truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    c.open = false;
    ::close(c.fd);
    c.fd = -1;
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int ms_until(SteadyClock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
}

}  // namespace

std::uint64_t exec_time_limit_ms(std::optional<std::uint64_t> timeout_ms) {
  return timeout_ms ? std::clamp<std::uint64_t>(*timeout_ms, 200, 300000) : 30000;
}

std::size_t exec_output_limit(std::optional<std::uint32_t> max_output_bytes) {
  return max_output_bytes ? std::clamp<std::size_t>(*max_output_bytes, 4096, 2097152) : 262144;
}

bool is_direct_exec_mode(const std::vector<std::string>& args, const std::optional<std::string>& shell) {
  if (!args.empty()) return true;
  if (!shell) return false;
  const auto s = trim_ascii_space(*shell);
  return ascii_iequal(s, "direct") || ascii_iequal(s, "none");
}

std::string normalize_exec_cwd_string(std::string_view text, const fs::path& home, const ProcessEnv& env) {
  text = trim_ascii_space(text);
  if (text.empty()) return {};
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%') {
      std::size_t j = i + 1;
      while (j < text.size() && j - i - 1 < 65 && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_'))
        ++j;
      const std::size_t len = j - i - 1;
      if (j < text.size() && text[j] == '%' && len >= 1 && len <= 64) {
        if (auto value = percent_value(text.substr(i + 1, len), home, env)) {
          out += *value;
          i = j + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  if (out == "~") {
    out = home.string();
  } else if (out.size() >= 2 && out[0] == '~' && (out[1] == '/' || out[1] == '\\')) {
    out = (home / out.substr(2)).string();
  }
  if (out.size() >= 3 && (out[0] == '/' || out[0] == '\\') && is_ascii_letter(out[1]) && out[2] == ':' &&
      (out.size() == 3 || out[3] == '/' || out[3] == '\\')) {
    out.erase(0, 1);
  }
  if (out.size() >= 2 && is_ascii_letter(out[0]) && out[1] == ':') {
    std::replace(out.begin(), out.end(), '/', '\\');
    if (out.size() == 2) out += '\\';
  }
  return out;
}

Result<fs::path> resolve_and_validate_exec_cwd(const std::optional<std::string>& cwd, const fs::path& home,
                                               const ProcessEnv& env) {
  if (cwd) {
    const auto trimmed = trim_ascii_space(*cwd);
    if (!trimmed.empty()) {
      const fs::path dir = normalize_exec_cwd_string(trimmed, home, env);
      if (!dir.empty() && is_dir(dir)) return dir;
      return std::unexpected(
          fmt::format("INVALID_ARGUMENT: working directory '{}' does not exist or is not a directory", trimmed));
    }
  }
  if (is_dir(home)) return home;
  if (auto tmp = env.get("TMPDIR")) return fs::path(*tmp);
  return fs::path("/tmp");
}

Result<ExecLaunch> build_stateless_login_command(const ProcessEnv& env, std::string_view command,
                                                 const std::vector<std::string>& args,
                                                 const std::optional<std::string>& shell,
                                                 const std::optional<std::string>& cwd, const ExtraEnv& extra) {
  if (has_nul(command) || std::any_of(args.begin(), args.end(), [](const auto& a) { return has_nul(a); })) {
    return std::unexpected(std::string("INVALID_ARGUMENT: command and arguments must not contain NUL bytes"));
  }
  if ((shell && has_nul(*shell)) || (cwd && has_nul(*cwd))) {
    return std::unexpected(std::string("INVALID_ARGUMENT: shell and cwd must not contain NUL bytes"));
  }
  if (auto ok = validate_extra_env_no_nul(extra); !ok) return std::unexpected(ok.error());
  const bool direct = is_direct_exec_mode(args, shell);
  const UserHomeShell user =
      resolve_user_home_and_shell(env, direct ? std::nullopt : std::optional<std::string_view>(shell));
  auto dir = resolve_and_validate_exec_cwd(cwd, user.home, env);
  if (!dir) return std::unexpected(dir.error());

  std::map<std::string, std::string> vars = env.vars;
  vars.erase("TMUX");
  vars.erase("TMUX_PANE");
  vars["HOME"] = user.home.string();
  vars["USER"] = user.user;
  vars["LOGNAME"] = user.user;
  vars["SHELL"] = user.shell.string();
  vars["PATH"] = build_hydrated_path(env, user.home);
  vars["TERM"] = "xterm-256color";
  vars["COLORTERM"] = "truecolor";
  vars["LANG"] = ensure_utf8_locale(env);
  for (auto& [name, value] : usable_extra_env(extra)) vars[name] = value;

  ExecLaunch launch;
  launch.cwd = *dir;
  for (const auto& [name, value] : vars) launch.envp.push_back(name + "=" + value);
  if (direct) {
    launch.program = resolve_in_path(std::string(command), launch.envp);
    launch.argv.push_back(std::string(command));
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  } else {
    launch.program = user.shell.string();
    const std::string name = user.shell.filename().string();
    launch.argv = {launch.program, name == "bash" || name == "zsh" ? "-lc" : "-c", std::string(command)};
  }
  return launch;
}

Result<ExecCommandOutcome> exec_login_shell_command_ext(const ProcessEnv& env, const ExecCommandParams& p) {
  if (has_nul(p.command)) return std::unexpected(std::string("INVALID_ARGUMENT: command must not contain NUL bytes"));
  if (std::any_of(p.args.begin(), p.args.end(), [](const auto& a) { return has_nul(a); })) {
    return std::unexpected(std::string("INVALID_ARGUMENT: command arguments must not contain NUL bytes"));
  }
  if ((p.shell && has_nul(*p.shell)) || (p.cwd && has_nul(*p.cwd))) {
    return std::unexpected(std::string("INVALID_ARGUMENT: shell and cwd must not contain NUL bytes"));
  }
  if (auto ok = validate_extra_env_no_nul(p.env); !ok) return std::unexpected(ok.error());
  const auto command = trim_ascii_space(p.command);
  if (command.empty()) return std::unexpected(std::string("INVALID_ARGUMENT: command must not be empty"));
  const auto time_limit = std::chrono::milliseconds(exec_time_limit_ms(p.timeout_ms));
  const std::size_t output_limit = exec_output_limit(p.max_output_bytes);
  auto launch = build_stateless_login_command(env, command, p.args, p.shell, p.cwd, p.env);
  if (!launch) return std::unexpected(launch.error());

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  const auto fail_pipes = [&](int e) {
    for (int* pp : {in_pipe, out_pipe, err_pipe}) {
      close_fd(pp[0]);
      close_fd(pp[1]);
    }
    return std::unexpected(fmt::format("failed to spawn command: {}", vault::system_error_text(e)));
  };
  if ((p.stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return fail_pipes(errno);
  }
  platform_pty::ChildLaunch launch_args{.program = launch->program,
                                        .argv = launch->argv,
                                        .envp = launch->envp,
                                        .cwd = launch->cwd,
                                        .stdin_fd = in_pipe[0],
                                        .stdout_fd = out_pipe[1],
                                        .stderr_fd = err_pipe[1],
                                        .new_session = true};
  const auto start = SteadyClock::now();
  const auto started = platform_pty::start_child(launch_args);
  if (!started) return fail_pipes(started.error());
  const pid_t pid = *started;
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  int stdin_fd = in_pipe[1];
  Capture out, err;
  out.fd = out_pipe[0];
  err.fd = err_pipe[0];
  for (int fd : {stdin_fd, out.fd, err.fd})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const std::string_view input = p.stdin_text ? std::string_view(*p.stdin_text) : std::string_view();
  std::size_t written = 0;
  if (stdin_fd >= 0 && input.empty()) close_fd(stdin_fd);

  bool reaped = false;
  int status = 0;
  const auto try_reap = [&](bool block) {
    if (reaped) return;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      reaped = true;
      status = st;
    }
  };
  // Serves the pipes until `until` or until `stop` holds.
  const auto serve = [&](SteadyClock::time_point until, const auto& stop) {
    while (!stop() && SteadyClock::now() < until) {
      pollfd fds[4];
      int n = 0;
      const int out_i = out.open ? n : -1;
      if (out.open) fds[n++] = {out.fd, POLLIN, 0};
      const int err_i = err.open ? n : -1;
      if (err.open) fds[n++] = {err.fd, POLLIN, 0};
      const int in_i = stdin_fd >= 0 ? n : -1;
      if (stdin_fd >= 0) fds[n++] = {stdin_fd, POLLOUT, 0};
      const int pid_i = !reaped && pidfd >= 0 ? n : -1;
      if (pid_i >= 0) fds[n++] = {pidfd, POLLIN, 0};
      // Without a pidfd the child is checked at least every 10 ms.
      const int wait = !reaped && pidfd < 0 ? std::min(ms_until(until), 10) : ms_until(until);
      const int ready = ::poll(fds, static_cast<nfds_t>(n), wait);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) {
        if (pidfd < 0) try_reap(false);
        continue;
      }
      if (out_i >= 0 && fds[out_i].revents) drain(out, output_limit);
      if (err_i >= 0 && fds[err_i].revents) drain(err, output_limit);
      if (in_i >= 0 && fds[in_i].revents) {
        const ssize_t w = ::write(stdin_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) close_fd(stdin_fd);
      }
      if (pid_i >= 0 && fds[pid_i].revents) try_reap(false);
    }
  };
  serve(start + time_limit, [&] { return reaped; });
  close_fd(stdin_fd);
  ExecCommandOutcome outcome;
  if (!reaped) {
    // Only a child not yet reaped still owns its process group id.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    serve(SteadyClock::now() + std::chrono::milliseconds(500), [&] { return reaped; });
    if (!reaped) try_reap(false);
    outcome.timed_out = true;
  } else if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  }
  serve(SteadyClock::now() + std::chrono::milliseconds(500), [&] { return !out.open && !err.open; });
  for (Capture* c : {&out, &err}) close_fd(c->fd);
  close_fd(pidfd);
  if (!reaped) {
    // Killed but not yet gone: reaped in the background so that no zombie stays.
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  outcome.stdout_text = decode_pipe_bytes_smart(out.bytes);
  outcome.stderr_text = strip_powershell_clixml(decode_pipe_bytes_smart(err.bytes));
  outcome.truncated = out.truncated || err.truncated;
  outcome.duration_ms = static_cast<std::uint64_t>(std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count()));
  return outcome;
}

ExecSlots::Slot::~Slot() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  auto it = owner_->running_.find(conn_id_);
  if (it != owner_->running_.end() && --it->second == 0) owner_->running_.erase(it);
}

Result<ExecSlots::Slot> ExecSlots::acquire(std::string_view conn_id) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(conn_id);
  if (it == running_.end()) it = running_.emplace(std::string(conn_id), 0).first;
  if (it->second >= kPerConnection) {
    return std::unexpected(fmt::format("SESSION_LIMIT: at most {} concurrent commands", kPerConnection));
  }
  ++it->second;
  return Slot(this, std::string(conn_id));
}

std::size_t ExecSlots::running(std::string_view conn_id) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(conn_id);
  return it == running_.end() ? 0 : it->second;
}

}  // namespace wevi_zivara::pty
