#pragma once
// `wevi-remote --mcp` as a benchmark drives it: a child process with pipes on its
// standard input and output, one JSON-RPC request a line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"

extern char** environ;

namespace wevi_bench {

// `wevi-remote --mcp` with pipes on its standard input and output.
class StdioServer {
 public:
  StdioServer(const std::string& program, const std::string& data_dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    wevi_test::ScopedEnv env;
    env.set("WEVI_ZIVARA_DATA_DIR", data_dir);
    const char* argv[] = {program.c_str(), "--mcp", nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~StdioServer() {
    if (to_ >= 0) ::close(to_);  // end of input ends the server
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StdioServer(const StdioServer&) = delete;
  StdioServer& operator=(const StdioServer&) = delete;

  // The reply to one request, or none within 30 s.
  std::optional<nlohmann::json> call(const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    for (std::size_t at = 0; at < line.size();) {
      const ssize_t n = ::write(to_, line.data() + at, line.size() - at);
      if (n <= 0) return std::nullopt;
      at += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        nlohmann::json reply = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (reply.is_discarded()) return std::nullopt;
        return reply;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{from_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[1 << 16];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool started() const { return pid_ > 0; }
  // The MCP `initialize` exchange; false without a reply.
  bool initialize(int id) {
    return call(nlohmann::json{{"jsonrpc", "2.0"},
                               {"id", id},
                               {"method", "initialize"},
                               {"params",
                                {{"protocolVersion", "2025-03-26"},
                                 {"capabilities", nlohmann::json::object()},
                                 {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}})
        .has_value();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

inline nlohmann::json tool_call(int id, const std::string& name, nlohmann::json args) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", std::move(args)}}}};
}

}  // namespace wevi_bench
