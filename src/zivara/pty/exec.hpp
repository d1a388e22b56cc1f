#pragma once
// One command on the host without a terminal: started in the user's login environment
// (through the login shell, or directly with arguments), fed its standard input, its two
// output streams collected up to a limit, stopped after a time limit.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "zivara/pty/login_env.hpp"
#include "zivara/pty/platform_pty.hpp"

namespace wevi_zivara::pty {

struct ExecCommandParams {
  std::string command{};
  std::vector<std::string> args{};
  std::optional<std::string> stdin_text{};
  std::optional<std::string> shell{};
  std::optional<std::string> cwd{};
  ExtraEnv env{};
  std::optional<std::uint64_t> timeout_ms{};
  std::optional<std::uint32_t> max_output_bytes{};
};

struct ExecCommandOutcome {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  bool truncated = false;
  std::uint64_t duration_ms = 0;
};

// The effective limits: 200..300,000 ms (30,000 when absent) and 4,096..2,097,152 bytes
// per stream (262,144 when absent).
std::uint64_t exec_time_limit_ms(std::optional<std::uint64_t> timeout_ms);
std::size_t exec_output_limit(std::optional<std::uint32_t> max_output_bytes);

bool is_direct_exec_mode(const std::vector<std::string>& args, const std::optional<std::string>& shell);
std::string normalize_exec_cwd_string(std::string_view text, const fs::path& home, const ProcessEnv& env);
Result<fs::path> resolve_and_validate_exec_cwd(const std::optional<std::string>& cwd, const fs::path& home,
                                               const ProcessEnv& env);

struct ExecLaunch {
  std::string program;  // a path; direct programs are looked up in the child's PATH
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  fs::path cwd;
};
Result<ExecLaunch> build_stateless_login_command(const ProcessEnv& env, std::string_view command,
                                                 const std::vector<std::string>& args,
                                                 const std::optional<std::string>& shell,
                                                 const std::optional<std::string>& cwd, const ExtraEnv& extra);

// Checks the request and starts the command on the calling thread (which waits only
// until the child runs its program), then serves it on a strand of `ex`: `done` gets
// the outcome there, once, unless the context goes away first, which kills the command.
// A refused request or a failed start is the error, and `done` is never called.
using ExecDone = std::move_only_function<void(ExecCommandOutcome)>;
Result<void> start_exec_command(const asio::any_io_executor& ex, const ProcessEnv& env, const ExecCommandParams& params,
                                ExecDone done);

// The same, waited for: blocks its thread for at most the time limit plus about one second.
Result<ExecCommandOutcome> exec_login_shell_command_ext(const ProcessEnv& env, const ExecCommandParams& params);

// At most 8 commands run at once per connection; a slot is held for one command.
class ExecSlots {
 public:
  static constexpr std::size_t kPerConnection = 8;
  class Slot {
   public:
    Slot(ExecSlots* owner, std::string conn_id) : owner_(owner), conn_id_(std::move(conn_id)) {}
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), conn_id_(std::move(o.conn_id_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    ExecSlots* owner_;
    std::string conn_id_;
  };
  // "SESSION_LIMIT: at most 8 concurrent commands" when the connection has 8 running.
  Result<Slot> acquire(std::string_view conn_id);
  // Commands of the connection still running (also after it ended).
  std::size_t running(std::string_view conn_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> running_;
};

}  // namespace wevi_zivara::pty
