// The two signal handlers of a guarded process and the paths they use.
//
// The fatal-signal handler (SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE;
// one-shot) writes the signal's label into "signal_<pid>.txt" with mode 0600
// and raises the signal again with its default action. The graceful-exit
// handler (SIGTERM, SIGINT, SIGHUP) unlinks "active_<pid>.json"; then, when
// a wake-up descriptor is registered, it writes one byte to it and returns,
// so the application ends in order and calls finish_graceful_exit; a second
// signal, or 5 s without that (SIGALRM), raises the signal at once. Without
// a descriptor it raises the signal again at once.
//
// The handlers use only prepared paths and constant texts and call only
// open, write, close, unlink, sigaction, alarm and raise.
#pragma once

#include <filesystem>

namespace wevi_proto::crash {

// The buffers POSIX_ACTIVE_FILE_PATH and POSIX_SIGNAL_FILE_PATH hold up to
// this many bytes; a longer path leaves its handler without a file.
inline constexpr std::size_t kMaxSignalPathBytes = 510;

// Stores both paths (as text, invalid UTF-8 replaced); whether the signal
// note's path was stored.
bool store_signal_paths(const std::filesystem::path& marker, const std::filesystem::path& note) noexcept;

// SIGTERM, SIGINT and SIGHUP with signal(), then the five fatal signals with
// an empty mask and SA_RESETHAND.
void install_posix_crash_handlers() noexcept;

void posix_crash_handler(int sig);
void posix_graceful_exit_handler(int sig);

// The descriptor the graceful-exit handler wakes the application with (-1: none).
void set_graceful_exit_wakeup_fd(int fd) noexcept;
// After the application's orderly end: raises the signal that started it
// with its default action; returns at once when no signal did.
void finish_graceful_exit() noexcept;

}  // namespace wevi_proto::crash
