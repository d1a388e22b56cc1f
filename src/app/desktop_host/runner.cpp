#include "app/desktop_host/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <functional>
#include <mutex>
#include <thread>

#include "zivara/rt/unique_fd.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

namespace {

using wevi_zivara::rt::UniqueFd;
using Clock = std::chrono::steady_clock;

// Direct system calls: this glibc's <sys/pidfd.h> declares them without C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void send_pidfd_signal(int pidfd, int sig) { ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

// One thread for the whole process that collects programs nobody waits for any more (killed at
// their time-out, or left running as a clipboard owner). It sleeps in poll() on their process
// descriptors and an eventfd that announces new ones.
class SharedReaper {
 public:
  static SharedReaper& instance() {
    static SharedReaper* reaper = new SharedReaper();  // lives as long as the process
    return *reaper;
  }

  // `on_end` (optional) runs on the reaper's thread once the program has ended.
  void adopt(UniqueFd pidfd, std::function<void()> on_end = {}) {
    std::unique_lock lock(mutex_);
    if (!started_) {
      started_ = true;
      wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      try {
        if (wake_) std::thread([this] { run(); }).detach();
      } catch (...) {
        wake_.reset();  // no thread: the programs are left unreaped rather than ending the process
      }
    }
    if (!wake_) {
      lock.unlock();
      if (on_end) on_end();  // nobody will watch it: don't keep its caller waiting
      return;
    }
    pending_.push_back({pidfd.release(), std::move(on_end)});
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  void run() {
    std::vector<Watched> fds;
    while (true) {
      {
        std::lock_guard lock(mutex_);
        for (auto& w : pending_) fds.push_back(std::move(w));
        pending_.clear();
      }
      std::vector<pollfd> polls{{wake_.get(), POLLIN, 0}};
      for (const Watched& w : fds) polls.push_back({w.fd, POLLIN, 0});
      if (::poll(polls.data(), polls.size(), -1) < 0) continue;
      if (polls[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wake_.get(), &count, sizeof count);
      }
      std::vector<Watched> still;
      for (std::size_t i = 1; i < polls.size(); ++i) {
        Watched& w = fds[i - 1];
        if (polls[i].revents == 0) {
          still.push_back(std::move(w));
          continue;
        }
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(w.fd), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) {
          still.push_back(std::move(w));  // woken but not ended yet
          continue;
        }
        ::close(w.fd);
        if (w.on_end) w.on_end();
      }
      fds = std::move(still);
    }
  }

  struct Watched {
    int fd;
    std::function<void()> on_end;
  };
  std::mutex mutex_;
  bool started_ = false;
  UniqueFd wake_;
  std::vector<Watched> pending_;
};

struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd out;  // our end of standard output, when piped
  UniqueFd in;   // our end of standard input (a socket, so writes never raise SIGPIPE), when given
};

std::string errno_text(int err) { return std::strerror(err); }

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

std::expected<Child, std::string> spawn_child(const HostEnv& env, std::string_view program,
                                              std::span<const std::string> arguments, bool pipe_stdout,
                                              bool socket_stdin) {
  const auto path = find_program(env, program);
  if (!path) return std::unexpected(std::string("program not found: ") + std::string(program));

  Child child;
  UniqueFd out_child, in_child;
  if (pipe_stdout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    child.out.reset(fds[0]);
    out_child.reset(fds[1]);
  }
  if (socket_stdin) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(errno_text(errno));
    child.in.reset(fds[0]);
    in_child.reset(fds[1]);
    ::shutdown(child.in.get(), SHUT_RD);
    ::shutdown(in_child.get(), SHUT_WR);
  }

  SpawnSetup s;
  if (in_child)
    ::posix_spawn_file_actions_adddup2(&s.actions, in_child.get(), 0);
  else
    ::posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_child)
    ::posix_spawn_file_actions_adddup2(&s.actions, out_child.get(), 1);
  else
    ::posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&s.attr, &none);
  ::posix_spawnattr_setsigdefault(&s.attr, &all);
  ::posix_spawnattr_setpgroup(&s.attr, 0);
  ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string arg0 = path->string();
  argv.push_back(arg0.data());
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& v : env.variables) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&child.pid, arg0.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(errno_text(rc));
  child.pidfd.reset(open_pidfd(child.pid));
  if (!child.pidfd) {
    const int err = errno;
    ::kill(-child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    return std::unexpected(errno_text(err));
  }
  return child;
}

// SIGKILL to the program's whole group (it is still unreaped, so its group id is still ours
// to signal), then the shared reaper collects it.
void kill_and_abandon(Child& child) {
  send_pidfd_signal(child.pidfd.get(), SIGKILL);
  ::kill(-child.pid, SIGKILL);
  SharedReaper::instance().adopt(std::move(child.pidfd));
}

// Whether the program has ended, with its waitid() record.
bool collect_if_ended(const Child& child, siginfo_t& info) {
  info = {};
  return ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0;
}

int poll_ms_until(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Sends what the socket takes now; closes it when everything is written or the reader is gone.
void write_some(UniqueFd& in, std::string_view input, std::size_t& written) {
  while (written < input.size()) {
    const ssize_t n = ::send(in.get(), input.data() + written, input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    in.reset();  // broken: the program decides by its exit
    return;
  }
  in.reset();
}

}  // namespace

CommandOutcome run_command(const HostEnv& env, const CommandRequest& request) {
  CommandOutcome result;
  const auto start = Clock::now();
  const auto deadline = start + request.timeout;
  auto spawned = spawn_child(env, request.program, request.arguments, request.max_bytes > 0, request.input.has_value());
  if (!spawned) {
    result.start_error = std::move(spawned.error());
    return result;
  }
  Child child = std::move(*spawned);
  const std::string_view input = request.input ? std::string_view(*request.input) : std::string_view();
  std::size_t written = 0;
  if (child.in) write_some(child.in, input, written);
  result.output_complete = !child.out;

  bool exited = false;
  Clock::time_point handover_end{};
  while (true) {
    const auto now = Clock::now();
    if (!exited && now >= deadline) {
      kill_and_abandon(child);
      result.end = CommandOutcome::End::TimedOut;
      return result;
    }
    if (exited && (!child.out || now >= handover_end)) return result;

    pollfd polls[3];
    nfds_t count = 0;
    if (!exited) polls[count++] = {child.pidfd.get(), POLLIN, 0};
    const nfds_t out_at = count;
    if (child.out) polls[count++] = {child.out.get(), POLLIN, 0};
    const nfds_t in_at = count;
    if (child.in) polls[count++] = {child.in.get(), POLLOUT, 0};
    const int rc = ::poll(polls, count, poll_ms_until(exited ? handover_end : deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      kill_and_abandon(child);
      result.end = CommandOutcome::End::PollFailed;
      return result;
    }
    if (child.out && polls[out_at].revents != 0) {
      char buf[65536];
      const std::size_t room = request.max_bytes - result.output.size();
      const ssize_t n = ::read(child.out.get(), buf, std::min(room, sizeof buf));
      if (n > 0) result.output.append(buf, static_cast<std::size_t>(n));
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || n == 0 || result.output.size() >= request.max_bytes) {
        child.out.reset();  // end of file, a read error or the cap: a program still writing meets EPIPE
        result.output_complete = true;
      }
    }
    if (child.in && polls[in_at].revents != 0) write_some(child.in, input, written);
    if (!exited && polls[0].revents != 0) {
      siginfo_t info;
      if (!collect_if_ended(child, info)) continue;
      exited = true;
      child.in.reset();
      if (info.si_code == CLD_EXITED) {
        result.end = CommandOutcome::End::Exited;
        result.exit_code = info.si_status;
      } else {
        result.end = CommandOutcome::End::Signaled;
      }
      if (result.end != CommandOutcome::End::Exited || result.exit_code != 0) {
        child.out.reset();
        return result;
      }
      handover_end = Clock::now() + kOutputHandOver;
    }
  }
}

std::optional<std::string> run_command_stdout_bounded(const HostEnv& env, std::string_view program,
                                                      std::span<const std::string> arguments,
                                                      std::chrono::nanoseconds timeout, std::size_t max_bytes,
                                                      std::optional<std::string_view> input) {
  CommandRequest request{std::string(program), {arguments.begin(), arguments.end()}, timeout, max_bytes, std::nullopt};
  if (input) request.input.emplace(*input);
  CommandOutcome outcome = run_command(env, request);
  if (!outcome.succeeded()) return std::nullopt;
  return std::move(outcome.output);
}

HandOver hand_input_to_command(const HostEnv& env, std::string_view program, std::span<const std::string> arguments,
                               std::string_view input, std::chrono::nanoseconds write_window,
                               std::chrono::nanoseconds exit_window) {
  auto spawned = spawn_child(env, program, arguments, false, true);
  if (!spawned) return HandOver::Failed;
  Child child = std::move(*spawned);
  std::size_t written = 0;
  const auto write_deadline = Clock::now() + write_window;
  write_some(child.in, input, written);
  siginfo_t info;
  while (child.in || written < input.size()) {
    if (!child.in || Clock::now() >= write_deadline) {  // broken pipe or too slow a reader
      kill_and_abandon(child);
      return HandOver::Failed;
    }
    pollfd polls[2] = {{child.in.get(), POLLOUT, 0}, {child.pidfd.get(), POLLIN, 0}};
    if (::poll(polls, 2, poll_ms_until(write_deadline)) < 0 && errno != EINTR) {
      kill_and_abandon(child);
      return HandOver::Failed;
    }
    if (polls[1].revents != 0 && collect_if_ended(child, info)) return HandOver::Failed;  // ended before taking it all
    if (polls[0].revents != 0) write_some(child.in, input, written);
  }
  const auto exit_deadline = Clock::now() + exit_window;
  while (true) {
    if (collect_if_ended(child, info))
      return info.si_code == CLD_EXITED && info.si_status == 0 ? HandOver::Exited : HandOver::Failed;
    if (Clock::now() >= exit_deadline) {
      SharedReaper::instance().adopt(std::move(child.pidfd));
      return HandOver::LeftRunning;
    }
    pollfd poll_pid{child.pidfd.get(), POLLIN, 0};
    if (::poll(&poll_pid, 1, poll_ms_until(exit_deadline)) < 0 && errno != EINTR) {
      kill_and_abandon(child);
      return HandOver::Failed;
    }
  }
}

bool spawn_fire_and_forget(const HostEnv& env, std::string_view program, std::span<const std::string> arguments,
                           std::function<void()> on_end) {
  auto spawned = spawn_child(env, program, arguments, false, false);
  if (!spawned) return false;
  SharedReaper::instance().adopt(std::move(spawned->pidfd), std::move(on_end));
  return true;
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
