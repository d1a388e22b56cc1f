/*
 * Serves the crash and graceful-exit signals from state laid down beforehand: two fixed path
 * buffers with atomic lengths, a wake-up descriptor and the pending signal. store_signal_paths
 * belongs before install_posix_crash_handlers, since a handler that finds a length of 0 skips its
 * file. A graceful signal travels from the handler through g_pending_graceful to
 * finish_graceful_exit, with SIGALRM as the fallback, and each of these routes ends in reraise, so
 * the parent sees the process killed by a signal.
 */
#include "proto/crash/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "proto/crash/records.hpp"

namespace wevi_proto::crash {

namespace {

// POSIX_ACTIVE_FILE_PATH and POSIX_SIGNAL_FILE_PATH with their lengths
// (0 while unset), NUL-terminated.
char g_active_path[kMaxSignalPathBytes + 2];
std::atomic<std::size_t> g_active_len{0};
char g_signal_path[kMaxSignalPathBytes + 2];
std::atomic<std::size_t> g_signal_len{0};

std::atomic<int> g_wakeup_fd{-1};
// The graceful signal the application is ending for (0: none).
std::atomic<int> g_pending_graceful{0};
constexpr unsigned kGracefulSeconds = 5;

static_assert(std::atomic<std::size_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the handlers read these without locks");

// The length drops to 0 before the copy and is set after it, so a handler that interrupts the copy
// skips the file instead of using a half-written path. A rejected path returns before the length
// is touched, so a path stored earlier stays in force.
bool store(char* buffer, std::atomic<std::size_t>& len, const std::filesystem::path& path) {
  const std::string text = path_text(path);
  if (text.empty() || text.size() > kMaxSignalPathBytes) return false;
  len.store(0, std::memory_order_release);
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  len.store(text.size(), std::memory_order_release);
  return true;
}

struct Note {
  const char* text;
  std::size_t len;
};

// N counts the closing NUL, which must not reach the file: "SIGILL (4)\n" has N = 12 and gives a
// length of 11. The length is fixed here so that the handler need not measure the text.
template <std::size_t N>
constexpr Note note(const char (&text)[N]) {
  return {text, N - 1};
}

Note note_for(int sig) {
  switch (sig) {
    case SIGILL:
      return note("SIGILL (4)\n");
    case SIGABRT:
      return note("SIGABRT (6)\n");
    case SIGBUS:
      return note("SIGBUS (7)\n");
    case SIGFPE:
      return note("SIGFPE (8)\n");
    case SIGSEGV:
      return note("SIGSEGV (11)\n");
    default:
      return note("FATAL_SIGNAL\n");
  }
}

void set_action(int sig, void (*handler)(int), int flags) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  ::sigaction(sig, &sa, nullptr);
}

// The signal with its default action. Inside its own handler the signal is
// blocked, so it ends the process as soon as the handler returns.
void reraise(int sig) {
  set_action(sig, SIG_DFL, 0);
  ::raise(sig);
}

void reraise_pending_on_alarm(int) {
  const int sig = g_pending_graceful.load(std::memory_order_acquire);
  reraise(sig != 0 ? sig : SIGTERM);
}

}  // namespace

// The marker's result is dropped, so a marker path that is too long does not keep the note's path
// from being stored. Building the texts can throw, and that too ends as false.
bool store_signal_paths(const std::filesystem::path& marker, const std::filesystem::path& note) noexcept {
  try {
    (void)store(g_active_path, g_active_len, marker);
    return store(g_signal_path, g_signal_len, note);
  } catch (...) {
    return false;
  }
}

void install_posix_crash_handlers() noexcept {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, posix_graceful_exit_handler);
  for (const int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE}) set_action(sig, posix_crash_handler, SA_RESETHAND);
}

void posix_crash_handler(int sig) {
  const Note n = note_for(sig);
  if (g_signal_len.load(std::memory_order_acquire) != 0) {
    // O_TRUNC replaces a note left under the same name, and O_NOFOLLOW makes the open fail when
    // the name is a symbolic link. A failed open costs the note, but the signal is still raised
    // again below.
    const int fd = ::open(g_signal_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, n.text, n.len);
      ::close(fd);
    }
  }
  reraise(sig);
}

void posix_graceful_exit_handler(int sig) {
  // unlink and write may change errno, which the interrupted code could be about to read.
  const int saved_errno = errno;
  if (g_active_len.load(std::memory_order_acquire) != 0) ::unlink(g_active_path);
  const int fd = g_wakeup_fd.load(std::memory_order_acquire);
  int none = 0;
  // The first graceful signal claims the 0 and later ones fail the exchange: after SIGINT has
  // stored 2, a SIGTERM falls through to reraise. Without a descriptor the exchange is not tried,
  // so nothing becomes pending.
  if (fd >= 0 && g_pending_graceful.compare_exchange_strong(none, sig, std::memory_order_acq_rel)) {
    // The action must be in place before the alarm is set; under its default action SIGALRM would
    // end the process as SIGALRM, not as the signal that is pending.
    set_action(SIGALRM, reraise_pending_on_alarm, 0);
    ::alarm(kGracefulSeconds);
    const char wake = 1;
    (void)!::write(fd, &wake, 1);
    errno = saved_errno;
    return;
  }
  reraise(sig);
  errno = saved_errno;
}

void set_graceful_exit_wakeup_fd(int fd) noexcept { g_wakeup_fd.store(fd, std::memory_order_release); }

void finish_graceful_exit() noexcept {
  const int sig = g_pending_graceful.load(std::memory_order_acquire);
  if (sig != 0) reraise(sig);
}

}  // namespace wevi_proto::crash
