// The bounded command runner: every external program of the desktop platform is started here,
// from an argument vector (never a shell), by the absolute path `find_program` gives, with the
// environment of the `HostEnv`, in a process group of its own.
//
// The calling thread waits with poll() on the program's output pipe and its process descriptor:
// no thread per call and no sleeping. At the time-out the whole process group gets SIGKILL and
// the one shared reaper thread collects the program, so no zombie remains. Calls share nothing
// else and may run on any thread that may block.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_host/host_env.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

// How long the output may still take to reach end of file after the program exited with
// status 0 (a descendant holding the pipe open makes the run fail after this).
inline constexpr std::chrono::milliseconds kOutputHandOver{200};

struct CommandRequest {
  std::string program;  // looked up with find_program
  std::vector<std::string> arguments;
  std::chrono::nanoseconds timeout{};
  // Most bytes of standard output kept; the pipe is closed when they are read. 0: standard
  // output is the null device.
  std::size_t max_bytes = 0;
  // Bytes for standard input, which is closed once they are written; nothing: the null device.
  std::optional<std::string> input;
};

struct CommandOutcome {
  enum class End { StartFailed, Exited, Signaled, TimedOut, PollFailed };
  End end = End::StartFailed;
  int exit_code = -1;            // End::Exited
  std::string output;            // the first max_bytes bytes written to standard output
  bool output_complete = false;  // end of file or the cap reached in time
  std::string start_error;       // End::StartFailed: the system's text

  // Exited by itself with status 0 and its output reached us.
  bool succeeded() const { return end == End::Exited && exit_code == 0 && output_complete; }
};

// Runs the program to its end or its time-out (standard error is the null device). Blocks at
// most about `timeout` plus kOutputHandOver.
CommandOutcome run_command(const HostEnv& env, const CommandRequest& request);

// The output of a run that succeeded, else nothing.
std::optional<std::string> run_command_stdout_bounded(const HostEnv& env, std::string_view program,
                                                      std::span<const std::string> arguments,
                                                      std::chrono::nanoseconds timeout, std::size_t max_bytes,
                                                      std::optional<std::string_view> input = std::nullopt);

// Hands `input` to a program that may go on running afterwards (a clipboard owner): standard
// output and error are the null device. Failed: the program could not be started, did not take
// all of the input within `write_window` (it is then killed), or ended with a status other than
// 0 within `exit_window`. LeftRunning: it still runs after `exit_window`; the shared reaper
// collects it when it ends.
enum class HandOver { Failed, Exited, LeftRunning };
HandOver hand_input_to_command(const HostEnv& env, std::string_view program, std::span<const std::string> arguments,
                               std::string_view input, std::chrono::nanoseconds write_window,
                               std::chrono::nanoseconds exit_window);

// Starts a program without waiting for it (null standard streams); the shared reaper collects
// it and then runs `on_end` on its own thread. False: it could not be started.
bool spawn_fire_and_forget(const HostEnv& env, std::string_view program, std::span<const std::string> arguments,
                           std::function<void()> on_end = {});

}  // namespace wevi_zivara_app_lib::desktop_host::platform
