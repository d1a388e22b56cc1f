#pragma once
// Runs the sign-in commands (`login`, `bind`, `enroll`, `auth`, `logout`): enrolment with
// a token, password sign-in, QR sign-in, the hand-over to the agent program on a headless
// computer, the status report and sign-out. Each run performs one flow and keeps nothing
// in memory; what lasts is the data directory's cloud session, device id and host key.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "cli/args/auth.hpp"
#include "cli/auth/device.hpp"

namespace wevi_cli::auth {

// Fixed settings of the flows; the defaults are the program's.
struct AuthSettings {
  std::string default_cloud_base;  // the cloud API, used when --cloud-url is absent or blank
  std::chrono::steady_clock::duration qr_lifetime = std::chrono::seconds(180);          // from when it is shown
  std::chrono::steady_clock::duration qr_poll_pause = std::chrono::milliseconds(1500);  // before each poll
  std::filesystem::path system_agent_dir = "/etc/wevi-remote-agent";  // the agent's system-wide session
  AuthSettings();
};

// What one run works on. Results go to `out`, failures and the password prompt to `err`.
struct AuthContext {
  std::filesystem::path data_dir;
  EnvLookup env = process_env();
  AgentSearch agent_search;
  AuthSettings settings;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  int input_fd = 0;  // where the password line is read

  // This process's environment, agent search and standard streams.
  static AuthContext for_process(std::filesystem::path data_dir);
};

// The folder, under the home directory, where the agent program keeps its session.
inline constexpr std::string_view kAgentHomeConfigDir = ".config/wevi-remote-agent";

// One command; the exit status (every failure printed by then). Help prints the help
// text. The password line and the agent program are waited for on the calling thread.
asio::awaitable<int> run_auth_command(AuthContext ctx, args::AuthCommand command);

// run_auth_command on `ex`, the calling thread (not one of the runtime's) waiting.
int run_auth(AuthContext ctx, args::AuthCommand command, const asio::any_io_executor& ex);

}  // namespace wevi_cli::auth
