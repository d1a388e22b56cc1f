#include "zivara/pty/exec.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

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

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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

namespace {

using Descriptor = asio::posix::stream_descriptor;

// One output stream of the command, collected up to the limit.
struct Capture {
  explicit Capture(const asio::any_io_executor& ex) : pipe(ex) {}
  Descriptor pipe;
  std::string bytes;
  bool truncated = false;
};

// Reads what the pipe holds now; closes it at end of input or on a read error.
void drain(Capture& c, std::size_t limit) {
  char buf[8192];
  while (c.pipe.is_open()) {
    const ssize_t n = ::read(c.pipe.native_handle(), buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = limit - std::min(limit, c.bytes.size());
      c.bytes.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) > room) c.truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    std::error_code ignored;
    c.pipe.close(ignored);
  }
}

// A killed child that is not gone yet is waited for on a thread of its own, so
// that no zombie stays.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

// A started command, served on its own strand: its input written, its output
// read, its end seen through its pidfd (or by a look every 10 ms without one),
// killed with its group at the time limit. After its end (or kill) the pipes
// get 500 ms to reach their end, as a background child may hold them open.
class RunningCommand : public std::enable_shared_from_this<RunningCommand> {
 public:
  RunningCommand(const asio::any_io_executor& ex, pid_t pid, SteadyClock::time_point start,
                 std::chrono::milliseconds time_limit, std::size_t output_limit, ExecDone done)
      : pid_(pid),
        start_(start),
        deadline_(start + time_limit),
        output_limit_(output_limit),
        done_(std::move(done)),
        exited_(ex),
        in_(ex),
        out_(ex),
        err_(ex),
        timer_(ex) {}
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  // Its context went away before the command ended: the group is killed.
  ~RunningCommand() {
    if (phase_ == Phase::finished || reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap_in_background(pid_);
  }

  // Takes the descriptors (-1: none) and starts serving them.
  void serve(int pidfd, int in_fd, int out_fd, int err_fd, std::string input) {
    input_ = std::move(input);
    std::error_code ignored;
    if (pidfd >= 0) exited_.assign(pidfd, ignored);
    if (in_fd >= 0) in_.assign(in_fd, ignored);
    out_.pipe.assign(out_fd, ignored);
    err_.pipe.assign(err_fd, ignored);
    asio::dispatch(timer_.get_executor(), [self = shared_from_this()] {
      if (self->exited_.is_open()) self->watch_exit();
      if (self->in_.is_open()) self->watch_input();
      self->watch_output(self->out_);
      self->watch_output(self->err_);
      self->step();
    });
  }

 private:
  enum class Phase { running, killed, draining, finished };

  void watch_exit() {
    exited_.async_wait(Descriptor::wait_read, [self = shared_from_this()](std::error_code ec) {
      if (ec == asio::error::operation_aborted || self->phase_ == Phase::finished) return;
      self->try_reap();
      std::error_code ignored;
      // Should the pidfd fail, the child is looked at every 10 ms instead.
      if (ec) self->exited_.close(ignored);
      if (!self->reaped_ && self->exited_.is_open()) self->watch_exit();
      self->step();
    });
  }

  void watch_input() {
    in_.async_wait(Descriptor::wait_write, [self = shared_from_this()](std::error_code ec) {
      if (ec == asio::error::operation_aborted || !self->in_.is_open()) return;
      const std::string_view rest = std::string_view(self->input_).substr(self->written_);
      // A socket, so that a command that never reads its input costs no SIGPIPE.
      const ssize_t w = ::send(self->in_.native_handle(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) self->written_ += static_cast<std::size_t>(w);
      std::error_code ignored;
      if (ec || (w < 0 && errno != EAGAIN && errno != EINTR) || self->written_ == self->input_.size()) {
        self->in_.close(ignored);
      } else {
        self->watch_input();
      }
    });
  }

  void watch_output(Capture& c) {
    if (!c.pipe.is_open()) return;
    c.pipe.async_wait(Descriptor::wait_read, [self = shared_from_this(), &c](std::error_code ec) {
      if (ec == asio::error::operation_aborted || self->phase_ == Phase::finished) return;
      drain(c, self->output_limit_);
      self->watch_output(c);
      self->step();
    });
  }

  void try_reap() {
    if (reaped_) return;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
    }
  }

  void enter(Phase next, SteadyClock::time_point now) {
    phase_ = next;
    deadline_ = now + std::chrono::milliseconds(500);
    std::error_code ignored;
    in_.close(ignored);
  }

  // Moves on as far as the command's state allows, then waits for the next deadline.
  void step() {
    if (phase_ == Phase::finished) return;
    if (!exited_.is_open()) try_reap();
    const auto now = SteadyClock::now();
    if (phase_ == Phase::running && reaped_) {
      enter(Phase::draining, now);
    } else if (phase_ == Phase::running && now >= deadline_) {
      // Only a child not yet reaped still owns its process group id.
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      timed_out_ = true;
      enter(Phase::killed, now);
    }
    if (phase_ == Phase::killed && (reaped_ || now >= deadline_)) enter(Phase::draining, now);
    if (phase_ == Phase::draining && ((!out_.pipe.is_open() && !err_.pipe.is_open()) || now >= deadline_)) {
      finish(now);
      return;
    }
    const auto wake =
        exited_.is_open() || reaped_ ? deadline_ : std::min(deadline_, now + std::chrono::milliseconds(10));
    if (wake == timer_at_) return;
    timer_at_ = wake;
    timer_.expires_at(wake);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->step();
    });
  }

  void finish(SteadyClock::time_point now) {
    phase_ = Phase::finished;
    std::error_code ignored;
    for (Descriptor* d : {&exited_, &in_, &out_.pipe, &err_.pipe}) d->close(ignored);
    timer_.cancel();
    if (!reaped_) reap_in_background(pid_);
    ExecCommandOutcome outcome;
    outcome.timed_out = timed_out_;
    if (!timed_out_ && WIFEXITED(status_)) outcome.exit_code = WEXITSTATUS(status_);
    outcome.stdout_text = decode_pipe_bytes_smart(out_.bytes);
    outcome.stderr_text = strip_powershell_clixml(decode_pipe_bytes_smart(err_.bytes));
    outcome.truncated = out_.truncated || err_.truncated;
    outcome.duration_ms = static_cast<std::uint64_t>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count()));
    std::exchange(done_, nullptr)(std::move(outcome));
  }

  const pid_t pid_;
  const SteadyClock::time_point start_;
  SteadyClock::time_point deadline_;
  const std::size_t output_limit_;
  ExecDone done_;
  Phase phase_ = Phase::running;
  bool reaped_ = false;
  bool timed_out_ = false;
  int status_ = 0;
  std::string input_;
  std::size_t written_ = 0;
  Descriptor exited_;  // the child's pidfd
  Descriptor in_;
  Capture out_, err_;
  asio::steady_timer timer_;
  std::optional<SteadyClock::time_point> timer_at_;
};

}  // namespace

Result<void> start_exec_command(const asio::any_io_executor& ex, const ProcessEnv& env, const ExecCommandParams& p,
                                ExecDone done) {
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
  auto launch = build_stateless_login_command(env, command, p.args, p.shell, p.cwd, p.env);
  if (!launch) return std::unexpected(launch.error());

  // Standard input is a socket pair (see watch_input), the outputs are pipes.
  int in_pair[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  const auto close_all = [&] {
    for (int* pp : {in_pair, out_pipe, err_pipe}) {
      close_fd(pp[0]);
      close_fd(pp[1]);
    }
  };
  const auto fail = [&](int e) {
    close_all();
    return std::unexpected(fmt::format("failed to spawn command: {}", vault::system_error_text(e)));
  };
  if ((p.stdin_text && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) ||
      ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return fail(errno);
  }
  for (int fd : {in_pair[1], out_pipe[0], err_pipe[0]})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  platform_pty::ChildLaunch launch_args{.program = launch->program,
                                        .argv = launch->argv,
                                        .envp = launch->envp,
                                        .cwd = launch->cwd,
                                        .stdin_fd = in_pair[0],
                                        .stdout_fd = out_pipe[1],
                                        .stderr_fd = err_pipe[1],
                                        .new_session = true};
  const auto start = SteadyClock::now();
  const auto started = platform_pty::start_child(launch_args);
  if (!started) return fail(started.error());
  const pid_t pid = *started;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto run = std::make_shared<RunningCommand>(asio::make_strand(ex), pid, start,
                                              std::chrono::milliseconds(exec_time_limit_ms(p.timeout_ms)),
                                              exec_output_limit(p.max_output_bytes), std::move(done));
  close_fd(in_pair[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  // Empty input: the command reads its end at once.
  if (in_pair[1] >= 0 && p.stdin_text->empty()) close_fd(in_pair[1]);
  run->serve(pidfd, in_pair[1], out_pipe[0], err_pipe[0], p.stdin_text.value_or(std::string()));
  return {};
}

Result<ExecCommandOutcome> exec_login_shell_command_ext(const ProcessEnv& env, const ExecCommandParams& p) {
  asio::io_context io;
  std::optional<ExecCommandOutcome> outcome;
  auto started = start_exec_command(io.get_executor(), env, p, [&](ExecCommandOutcome o) { outcome = std::move(o); });
  if (!started) return std::unexpected(started.error());
  io.run();
  return std::move(*outcome);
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
