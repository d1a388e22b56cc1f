#include "zivara/pty/platform_pty.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "zivara/pty/mux.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara::pty {

using vault::system_error_text;

namespace platform_pty {

// Serialises the lookup of the slave's name (ptsname uses a static buffer).
std::mutex PTSNAME_LOCK;

namespace {

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

bool ChildState::signal(int sig, bool group) {
  std::lock_guard lock(mutex);
  if (reaped || pid <= 0) return false;
  return ::kill(group ? -pid : pid, sig) == 0;
}

namespace {

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& a : v) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// A child without a terminal, started with posix_spawn: it shares the host's
// memory until exec instead of copying its page tables as fork does, which
// costs milliseconds in a large host process.
std::expected<pid_t, int> spawn_piped_child(const ChildLaunch& launch_args) {
  auto argv = c_strings(launch_args.argv);
  auto envp = c_strings(launch_args.envp);
  int devnull = -1;
  if (launch_args.stdin_fd < 0 || launch_args.stdout_fd < 0 || launch_args.stderr_fd < 0) {
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return std::unexpected(errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  const int fds[3] = {launch_args.stdin_fd < 0 ? devnull : launch_args.stdin_fd,
                      launch_args.stdout_fd < 0 ? devnull : launch_args.stdout_fd,
                      launch_args.stderr_fd < 0 ? devnull : launch_args.stderr_fd};
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i) rc = ::posix_spawn_file_actions_adddup2(&actions, fds[i], i);
  // The host's own descriptors (controller connections, listeners) stay out of the program.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string cwd = launch_args.cwd ? launch_args.cwd->string() : std::string();
  if (rc == 0 && !cwd.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (launch_args.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  }
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  if (rc == 0) {
    const bool search_path = launch_args.program.find('/') == std::string::npos;
    rc = search_path ? ::posix_spawnp(&pid, launch_args.program.c_str(), &actions, &attr, argv.data(), envp.data())
                     : ::posix_spawn(&pid, launch_args.program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  close_fd(devnull);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace

std::expected<pid_t, int> start_child(const ChildLaunch& launch_args) {
  if (launch_args.slave_fd < 0) return spawn_piped_child(launch_args);
  auto argv = c_strings(launch_args.argv);
  auto envp = c_strings(launch_args.envp);
  const std::string cwd = launch_args.cwd ? launch_args.cwd->string() : std::string();
  const bool search_path = launch_args.program.find('/') == std::string::npos;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    int err = harden_child_process_state(launch_args.slave_fd);
    // The host's own descriptors (controller connections, listeners) stay
    // out of the program; the report pipe is close-on-exec already.
    if (err == 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) err = errno;
    if (err == 0 && !cwd.empty() && ::chdir(cwd.c_str()) != 0) err = errno;
    ::signal(SIGPIPE, SIG_DFL);
    if (err == 0) {
      if (search_path) {
        ::execvpe(launch_args.program.c_str(), argv.data(), envp.data());
      } else {
        ::execve(launch_args.program.c_str(), argv.data(), envp.data());
      }
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(fork_errno);
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_err);
  }
  return pid;
}

InputQueue::InputQueue(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // The writer never blocks in write(); it waits in poll() where close() can wake it.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

InputQueue::~InputQueue() { close(); }

Result<void> InputQueue::push(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected("pty session already closed");
  if (!error_.empty()) return std::unexpected(std::exchange(error_, {}));
  if (bytes.empty()) return {};
  if (queued_ + bytes.size() > kLimit) return std::unexpected("pty input buffer full");
  // With nothing queued or being written, the bytes go straight in as far as the terminal
  // takes them (the descriptor does not block): a keystroke then waits for no thread.
  while (queued_ == 0 && !bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    return std::unexpected(n == 0 ? std::string("pty write error: failed to write whole buffer")
                                  : "pty write error: " + system_error_text(errno));
  }
  if (bytes.empty()) return {};
  pending_.append(bytes);
  queued_ += bytes.size();
  cv_.notify_one();
  return {};
}

void InputQueue::run() {
  pthread_setname_np(pthread_self(), "wevi-pty-in");
  while (true) {
    std::string chunk;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
      if (closed_) return;
      chunk.swap(pending_);
    }
    std::size_t off = 0;
    while (off < chunk.size()) {
      const ssize_t n = ::write(fd_, chunk.data() + off, chunk.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        std::lock_guard lock(mutex_);
        queued_ -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
        ::poll(fds, 2, -1);
        if (fds[1].revents != 0) {
          std::lock_guard lock(mutex_);
          if (closed_) return;
        }
        continue;
      }
      std::lock_guard lock(mutex_);
      error_ =
          n == 0 ? "pty write error: failed to write whole buffer" : "pty write error: " + system_error_text(errno);
      queued_ -= chunk.size() - off;
      break;
    }
  }
}

void InputQueue::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ && !thread_.joinable()) return;
    closed_ = true;
    cv_.notify_one();
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close_fd(std::exchange(fd_, -1));
  close_fd(std::exchange(wake_fd_, -1));
}

UnixPtyControl::UnixPtyControl(std::optional<MuxBinding> mux, int master_fd, int writer_fd,
                               std::shared_ptr<ChildState> child)
    : mux_(std::move(mux)),
      master_fd_(master_fd),
      writer_(std::make_unique<InputQueue>(writer_fd)),
      child_(std::move(child)) {}

UnixPtyControl::~UnixPtyControl() {
  close_fd(master_fd_.exchange(-1));
  std::lock_guard lock(writer_mutex_);
  writer_.reset();
}

Result<void> UnixPtyControl::write_input(std::string_view bytes) {
  std::lock_guard lock(writer_mutex_);
  if (!writer_) return std::unexpected("pty session already closed");
  return writer_->push(bytes);
}

Result<void> UnixPtyControl::resize(std::uint16_t cols, std::uint16_t rows, std::uint16_t pixel_width,
                                    std::uint16_t pixel_height) {
  const int fd = master_fd_.load();
  if (fd < 0) return std::unexpected("pty master already closed");
  winsize ws{rows, cols, pixel_width, pixel_height};
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return std::unexpected("TIOCSWINSZ failed: " + system_error_text(errno));
  if (mux_) mux_resize_window(*mux_, cols, rows);
  return {};
}

Result<void> UnixPtyControl::send_signal(std::uint8_t code) {
  if (code < 1 || code > 5) return std::unexpected(fmt::format("unsupported signal code {}", code));
  if (mux_) {
    switch (code) {
      case 1:
        return write_input("\x03");
      case 4:
        return write_input("\x1a");
      default:
        terminate(code == 3);
        return {};
    }
  }
  static constexpr int kSignals[] = {0, SIGINT, SIGTERM, SIGKILL, SIGTSTP, SIGHUP};
  const int sig = kSignals[code];
  // The foreground group is looked up and signalled under the child's lock, and not at
  // all once the child is reaped: its ids may then belong to someone else.
  std::lock_guard lock(child_->mutex);
  if (child_->reaped) return {};
  const int fd = master_fd_.load();
  const pid_t group = fd >= 0 ? ::tcgetpgrp(fd) : -1;
  if (group > 0) {
    ::kill(-group, sig);
  } else if (child_->pid > 0) {
    ::kill(-child_->pid, sig);
  }
  return {};
}

void UnixPtyControl::rename_session(std::string_view title) {
  if (!mux_) return;
  const std::string cut = first_scalar_values(title, 64);
  if (cut.empty()) return;
  mux_rename_window(*mux_, cut);
}

void UnixPtyControl::terminate(bool force) {
  const int sig = force ? SIGKILL : SIGHUP;
  {
    std::lock_guard lock(writer_mutex_);
    writer_.reset();
  }
  if (mux_) mux_terminate_session(*mux_);
  const int fd = master_fd_.exchange(-1);
  std::lock_guard lock(child_->mutex);
  if (fd >= 0) {
    const pid_t group = child_->reaped ? -1 : ::tcgetpgrp(fd);
    if (group > 0) ::kill(-group, sig);
    ::close(fd);
  }
  if (!child_->reaped && child_->pid > 0) {
    ::kill(-child_->pid, sig);
    ::kill(child_->pid, SIGKILL);
  }
}

UnixPtyReader::UnixPtyReader(std::optional<fs::path> exit, std::optional<fs::path> conf,
                             std::shared_ptr<ChildState> child_state, int fd)
    : exit_path(std::move(exit)), conf_path(std::move(conf)), child(std::move(child_state)), read_fd(fd) {}

UnixPtyReader::UnixPtyReader(UnixPtyReader&& o) noexcept
    : exit_path(std::move(o.exit_path)),
      conf_path(std::move(o.conf_path)),
      normal_exit(o.normal_exit),
      exit_code(o.exit_code),
      child(std::move(o.child)),
      read_fd(std::exchange(o.read_fd, -1)),
      reaped(o.reaped),
      caught_up_(o.caught_up_) {}

UnixPtyReader::~UnixPtyReader() {
  close_fd(read_fd);
  // A child nobody waited for is reaped if it has ended, so that no zombie stays.
  if (child && !reaped) {
    std::lock_guard lock(child->mutex);
    if (!child->reaped && child->pid > 0 && ::waitpid(child->pid, nullptr, WNOHANG) == child->pid) {
      child->reaped = true;
    }
  }
}

// A pseudo-terminal read returns about what one line discipline pass moved (often
// 1 KiB), so a busy session's chunk keeps reading what is already there until the
// buffer is full: the work per chunk downstream is then paid per batch. Whatever ends
// the batch (nothing more yet, the end of output, an error) shows on the next read.
std::size_t UnixPtyReader::drain_after(std::span<char> buffer, std::size_t got) {
  while (got < buffer.size()) {
    const ssize_t n = ::read(read_fd, buffer.data() + got, buffer.size() - got);
    if (n <= 0) {
      caught_up_ = n < 0 && errno == EAGAIN;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<UnixPtyReader::ReadOutcome> UnixPtyReader::read(std::span<char> buffer,
                                                       std::optional<std::chrono::milliseconds> timeout,
                                                       const std::function<void()>& before_wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  // The descriptor does not block (start_on_new_pty): output that may be there already
  // is read without a poll first, which a busy session would pay once per chunk. After
  // a batch that took everything, the poll comes first: a read that finds nothing
  // waits for the terminal's pending input to be moved before it says so.
  bool poll_first = std::exchange(caught_up_, false);
  while (true) {
    if (!poll_first) {
      const ssize_t n = ::read(read_fd, buffer.data(), buffer.size());
      if (n > 0) return ReadOutcome{.bytes = drain_after(buffer, static_cast<std::size_t>(n))};
      if (n == 0 || errno == EIO) return ReadOutcome{.end_of_output = true};
      if (errno != EAGAIN && errno != EINTR) return std::unexpected("pty read error: " + system_error_text(errno));
    }
    poll_first = false;
    if (before_wait) before_wait();
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::max<long long>(0, left));
    }
    pollfd p{read_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected("pty read error: " + system_error_text(errno));
    if (ready == 0) return ReadOutcome{.timed_out = true};
  }
}

void UnixPtyReader::wait_child() {
  if (reaped || !child || child->pid <= 0) return;
  // Wait without reaping, so that the id stays ours while the control may signal it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(child->mutex);
  int status = 0;
  if (::waitpid(child->pid, &status, 0) == child->pid) {
    if (WIFEXITED(status)) {
      normal_exit = 1;
      exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      exit_code = static_cast<std::uint32_t>(WTERMSIG(status));
    }
  }
  child->reaped = true;
  reaped = true;
}

Result<PtyChild> start_on_new_pty(std::uint16_t cols, std::uint16_t rows, ChildLaunch launch_args,
                                  std::optional<MuxBinding> mux,
                                  const std::function<std::string(const std::string&)>& spawn_error) {
  auto pair = open_pty_pair(cols, rows);
  if (!pair) return std::unexpected(pair.error());
  launch_args.slave_fd = pair->slave;
  const auto pid = start_child(launch_args);
  if (!pid) {
    ::close(pair->slave);
    ::close(pair->master);
    return std::unexpected(spawn_error(system_error_text(pid.error())));
  }
  ::close(pair->slave);
  const int read_fd = ::fcntl(pair->master, F_DUPFD_CLOEXEC, 0);
  const int write_fd = read_fd < 0 ? -1 : ::fcntl(pair->master, F_DUPFD_CLOEXEC, 0);
  if (read_fd < 0 || write_fd < 0) {
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_fd(read_fd);
    ::close(pair->master);
    return std::unexpected("dup(master_fd) failed");
  }
  // Neither side blocks: the reader polls when nothing is there, the writer when the
  // terminal is full (the flag belongs to the master's open file, shared by both).
  const int flags = ::fcntl(pair->master, F_GETFL);
  if (flags >= 0) ::fcntl(pair->master, F_SETFL, flags | O_NONBLOCK);
  auto child = std::make_shared<ChildState>();
  child->pid = *pid;
  std::optional<fs::path> exit_path, conf_path;
  if (mux) exit_path = mux->exit, conf_path = mux->conf;
  PtyChild out{*pid, std::make_shared<UnixPtyControl>(std::move(mux), pair->master, write_fd, child),
               UnixPtyReader(std::move(exit_path), std::move(conf_path), child, read_fd)};
  return out;
}

}  // namespace platform_pty

Result<PtyPair> open_pty_pair(std::uint16_t cols, std::uint16_t rows) {
  // glibc hands the flags to open(2): close-on-exec from the start, not set after.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::unexpected("posix_openpt failed: " + system_error_text(errno));
  const auto fail = [&](std::string text) -> Result<PtyPair> {
    ::close(master);
    return std::unexpected(std::move(text));
  };
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    return fail("grantpt/unlockpt failed: " + system_error_text(errno));
  }
  std::string name;
  {
    std::lock_guard lock(platform_pty::PTSNAME_LOCK);
    const char* p = ::ptsname(master);
    if (p == nullptr) return fail("ptsname returned null");
    name = p;
  }
  const int slave = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail("open slave pty failed: " + system_error_text(errno));
  winsize ws{rows, cols, 0, 0};
  (void)::ioctl(master, TIOCSWINSZ, &ws);
  return PtyPair{master, slave};
}

int harden_child_process_state(int slave_fd) noexcept {
  ::umask(022);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 && lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = std::min<rlim_t>(lim.rlim_max, 65536);
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
      want.rlim_cur = std::min<rlim_t>(lim.rlim_max, 10240);
      (void)::setrlimit(RLIMIT_NOFILE, &want);
    }
  }
  if (::setsid() < 0) return errno;
  (void)::ioctl(slave_fd, TIOCSCTTY, 0);
  for (int target = 0; target < 3; ++target)
    if (::dup2(slave_fd, target) < 0) return errno;
  if (slave_fd >= 3) ::close(slave_fd);
  return 0;
}

Result<SpawnedPty> spawn_native_pty(const PtyHost& host, const fs::path& mux_dir, std::string_view session_name,
                                    std::optional<std::string_view> title, bool use_mux, std::uint16_t cols,
                                    std::uint16_t rows, std::optional<std::string_view> shell,
                                    std::optional<std::string_view> cwd, const ExtraEnv& extra_env) {
  const auto has_nul = [](std::optional<std::string_view> s) { return s && s->find('\0') != std::string_view::npos; };
  if (has_nul(title) || has_nul(shell) || has_nul(cwd)) {
    return std::unexpected("INVALID_ARGUMENT: terminal options must not contain NUL bytes");
  }
  if (auto ok = validate_extra_env_no_nul(extra_env); !ok) return std::unexpected(ok.error());
  const UserHomeShell user = resolve_user_home_and_shell(host.env, shell);
  fs::path workdir = user.home;
  if (cwd) {
    struct stat st{};
    if (::stat(std::string(*cwd).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) workdir = fs::path(*cwd);
  }
  const std::string label = shell_label_of(user.shell);

  if (use_mux && host.env.get("WEVI_DISABLE_MUX") != std::optional<std::string_view>("1")) {
    if (auto inside =
            start_session_in_mux(host, mux_dir, session_name, title, cols, rows, workdir, user, label, extra_env)) {
      inside->shell_label = label;
      return std::move(*inside);
    }
  }

  platform_pty::ChildLaunch launch_args;
  launch_args.program = user.shell.string();
  launch_args.argv = {"-" + label};
  launch_args.envp = login_environment(host.env, LaunchRole::LoginShell, LoginSettings{user, std::nullopt}, extra_env);
  launch_args.cwd = workdir;
  auto started = platform_pty::start_on_new_pty(
      cols, rows, std::move(launch_args), std::nullopt,
      [&](const std::string& e) { return fmt::format("failed to spawn shell {}: {}", user.shell.string(), e); });
  if (!started) return std::unexpected(started.error());
  return SpawnedPty{label, std::move(started->control), static_cast<std::uint32_t>(started->pid),
                    std::move(started->reader)};
}

}  // namespace wevi_zivara::pty
