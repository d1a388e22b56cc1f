#pragma once
// Unix pseudo-terminals and the user's login shell on them. `spawn_native_pty` starts a
// session inside the private multiplexer when asked and able to, else directly; it hands
// back one control object (shared, callable from any thread) and one reader (owned by
// the output pump, which reads the output and reaps the child).
//
// The control and the reader share the child's state under one lock: nothing is sent to
// the child's process id or its group once the reader has reaped it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zivara/pty/login_env.hpp"

namespace wevi_zivara::rt {
class Clock;
}

namespace wevi_zivara::pty {

template <class T>
using Result = std::expected<T, std::string>;

// The control interface of one terminal session (in this slot order).
class NativePtyControl {
 public:
  virtual ~NativePtyControl() = default;
  // Queues the bytes for the program; fails when the session is closed or more than
  // 1 MiB waits unread ("pty input buffer full"). Never blocks on the program.
  virtual Result<void> write_input(std::string_view bytes) = 0;
  virtual Result<void> resize(std::uint16_t cols, std::uint16_t rows, std::uint16_t pixel_width,
                              std::uint16_t pixel_height) = 0;
  // Codes 1..5: interrupt, terminate, kill, stop, hang up.
  virtual Result<void> send_signal(std::uint8_t code) = 0;
  virtual void rename_session(std::string_view title) = 0;
  virtual void terminate(bool force) = 0;
};

namespace platform_pty {

// Time limits of multiplexer commands; a command that overruns is killed and failed.
struct MuxLimits {
  std::chrono::milliseconds version{2000};
  std::chrono::milliseconds command{5000};
};

// A session inside the multiplexer: what its control needs to drive it.
struct MuxBinding {
  fs::path binary;
  fs::path socket;
  fs::path conf;
  fs::path exit;
  std::string session_name;
  MuxLimits limits;
};

// The child's process id and whether it was reaped, shared by control and reader.
struct ChildState {
  std::mutex mutex;
  pid_t pid = 0;
  bool reaped = false;
  // Sends `sig` to the process (group when `group`) unless it was reaped; true when sent.
  bool signal(int sig, bool group);
};

// The session's input side: a queue of at most 1 MiB drained by the session's own
// writer thread, so that a program that does not read its input never blocks the caller.
// Input that finds the queue empty is written at once, as far as the terminal takes it.
class InputQueue {
 public:
  static constexpr std::size_t kLimit = 1 << 20;
  explicit InputQueue(int fd);
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  Result<void> push(std::string_view bytes);
  // Stops the writer thread and closes the descriptor; pending input is dropped.
  void close();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::string pending_;
  std::size_t queued_ = 0;  // pending plus the chunk being written
  std::string error_;       // a failed write, reported by the next push
  bool closed_ = false;
  int fd_;
  int wake_fd_;
  std::thread thread_;
};

class UnixPtyControl final : public NativePtyControl {
 public:
  UnixPtyControl(std::optional<MuxBinding> mux, int master_fd, int writer_fd, std::shared_ptr<ChildState> child);
  ~UnixPtyControl() override;

  Result<void> write_input(std::string_view bytes) override;
  Result<void> resize(std::uint16_t cols, std::uint16_t rows, std::uint16_t pixel_width,
                      std::uint16_t pixel_height) override;
  Result<void> send_signal(std::uint8_t code) override;
  void rename_session(std::string_view title) override;
  void terminate(bool force) override;

  const std::optional<MuxBinding>& mux() const { return mux_; }

 private:
  std::optional<MuxBinding> mux_;
  std::atomic<int> master_fd_;
  std::mutex writer_mutex_;
  std::unique_ptr<InputQueue> writer_;  // null once closed
  std::shared_ptr<ChildState> child_;
};

// The output side of a session.
class UnixPtyReader {
 public:
  UnixPtyReader(std::optional<fs::path> exit_path, std::optional<fs::path> conf_path, std::shared_ptr<ChildState> child,
                int read_fd);
  ~UnixPtyReader();
  UnixPtyReader(UnixPtyReader&& other) noexcept;
  UnixPtyReader& operator=(UnixPtyReader&&) = delete;

  struct ReadOutcome {
    std::size_t bytes = 0;  // 0 with end_of_output or timed_out
    bool end_of_output = false;
    bool timed_out = false;
  };
  // Waits up to `timeout` (none: without limit) for output, then takes all of it that is
  // already there, up to the buffer's size. `before_wait` runs before each poll for
  // output, so before every wait (not when a read without a poll finds output).
  Result<ReadOutcome> read(std::span<char> buffer, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                           const std::function<void()>& before_wait = {});
  // Waits for the child to end and reaps it, filling normal_exit and exit_code.
  void wait_child();

  std::optional<fs::path> exit_path;
  std::optional<fs::path> conf_path;
  std::uint32_t normal_exit = 0;
  std::uint32_t exit_code = 0;
  std::shared_ptr<ChildState> child;
  int read_fd = -1;
  bool reaped = false;

 private:
  std::size_t drain_after(std::span<char> buffer, std::size_t got);
  bool caught_up_ = false;  // the last batch ended on a read that found nothing
};

}  // namespace platform_pty

struct SpawnedPty {
  std::string shell_label;
  std::shared_ptr<NativePtyControl> control;
  std::uint32_t pid = 0;
  platform_pty::UnixPtyReader reader;
};

class MuxBinaryProbe;

// What the launch functions read from their surroundings: the environment, the
// multiplexer probe (its result cached per instance), the clock and command limits.
struct PtyHost {
  ProcessEnv env;
  MuxBinaryProbe* mux = nullptr;     // none: sessions never use the multiplexer
  const rt::Clock* clock = nullptr;  // none: the system clock
  platform_pty::MuxLimits limits;
  // Diagnostic lines (level "INFO", "WARN" or "ERROR", dotted target); none: dropped.
  std::function<void(std::string_view level, std::string_view target, std::string_view message)> diag;
};

struct PtyPair {
  int master = -1;
  int slave = -1;
};
Result<PtyPair> open_pty_pair(std::uint16_t cols, std::uint16_t rows);

// In the child between fork and exec: returns 0 or the errno that stopped it.
int harden_child_process_state(int slave_fd) noexcept;

Result<SpawnedPty> spawn_native_pty(const PtyHost& host, const fs::path& mux_dir, std::string_view session_name,
                                    std::optional<std::string_view> title, bool use_mux, std::uint16_t cols,
                                    std::uint16_t rows, std::optional<std::string_view> shell,
                                    std::optional<std::string_view> cwd, const ExtraEnv& extra_env);

namespace platform_pty {

// A child process to start: program, arguments (argv[0] included), environment entries,
// working directory; with `slave_fd` it runs harden_child_process_state on it, else its
// standard streams are the given descriptors (-1: the null device) in a new process group.
struct ChildLaunch {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::optional<fs::path> cwd;
  int slave_fd = -1;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  bool new_session = false;  // without a terminal: a new session instead of a new group
};
// The child's pid, or the errno of the failed start (exec included).
std::expected<pid_t, int> start_child(const ChildLaunch& launch_args);

// A session on a new pseudo-terminal: the child started on its slave, the master kept.
struct PtyChild {
  pid_t pid = 0;
  std::shared_ptr<UnixPtyControl> control;
  UnixPtyReader reader;
};
// `spawn_error` formats the text of a failed start from the system error text.
Result<PtyChild> start_on_new_pty(std::uint16_t cols, std::uint16_t rows, ChildLaunch launch_args,
                                  std::optional<MuxBinding> mux,
                                  const std::function<std::string(const std::string&)>& spawn_error);

}  // namespace platform_pty

}  // namespace wevi_zivara::pty
