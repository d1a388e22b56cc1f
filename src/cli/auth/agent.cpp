// The hand-over to the agent program, and taking over the session it leaves.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "cli/auth/agent_session.hpp"
#include "cli/auth/flows.hpp"
#include "cli/runner/steps.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/checked_session.hpp"
#include "zivara/vault/common.hpp"
#include "zivara/vault/os.hpp"

extern char** environ;

namespace wevi_cli::auth {

namespace fs = std::filesystem;
namespace cloud = wevi_zivara::cloud;
namespace vault = wevi_zivara::vault;

namespace {

// A token stored as it is read back: not blank-edged and not in the sealed form.
bool plain_token(std::string_view token) {
  return wevi_proto::unicode::trim_white_space(token) == token && !token.starts_with("enc:");
}

}  // namespace

std::expected<cloud::PersistedCloudSession, std::string> read_agent_session(const fs::path& agent_dir) {
  auto bytes = vault::read_private_file(agent_dir / cloud::kCloudSessionFileName);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  std::string text(bytes->begin(), bytes->end());
  vault::secure_zero(*bytes);
  if (!wevi_proto::unicode::is_valid_utf8(text)) {
    vault::secure_zero(text);
    return std::unexpected("the agent's session is not UTF-8 text");
  }
  auto session = wevi_proto::json::read_text<cloud::PersistedCloudSession>(text);
  vault::secure_zero(text);
  if (!session) return std::unexpected("the agent's session is not valid: " + session.error().to_string());
  if (!plain_token(session->access_token.value) || !plain_token(session->refresh_token.value))
    return std::unexpected("the agent's session holds tokens in a form this program does not store");
  return std::move(*session);
}

asio::awaitable<std::expected<cloud::PersistedCloudSession, std::string>> import_agent_session(fs::path agent_dir,
                                                                                               fs::path data_dir) {
  auto session = read_agent_session(agent_dir);
  if (!session) co_return session;
  const auto client = cloud::CloudClient::create(session->cloud_base_url);
  auto stored = co_await cloud::store_checked_session(client, data_dir, *session, cloud::now_epoch_ms());
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return session;
}

namespace detail {

std::optional<int> run_agent_program(const fs::path& program, const std::vector<std::string>& args,
                                     std::string& launch_error) {
  // What this process printed comes before what the agent prints.
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
    launch_error = std::strerror(rc);
    return std::nullopt;
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return 1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return 1;
}

asio::awaitable<int> agent_sign_in(AuthContext& ctx, fs::path program, args::auth::Login login) {
  std::vector<std::string> args;
  if (login.token) {
    args = {"enroll", "--token", *login.token};
  } else {
    args = {"bind"};
  }
  const auto add = [&](const char* option, const std::optional<std::string>& value) {
    if (value) args.insert(args.end(), {option, *value});
  };
  add("--name", login.name);
  add("--email", login.email);
  if (login.password_stdin) args.emplace_back("--password-stdin");
  add("--cloud-url", login.cloud_url);
  if (login.allow_mcp) args.emplace_back("--allow-mcp");
  std::string launch_error;
  const auto status = run_agent_program(program, args, launch_error);
  for (auto& a : args) vault::secure_zero(a);
  if (!status) {
    runner::print_line(ctx.err, "error: failed to launch " + program.string() + ": " + launch_error);
    co_return 1;
  }
  if (*status != 0) co_return *status;
  // The agent run as root keeps its session system-wide; nothing is copied then.
  if (ctx.env("USER") == std::optional<std::string>("root")) co_return 0;
  const auto home = ctx.env("HOME");
  if (!home) co_return 0;
  // The agent signed in; its session is this command line's only when its lease checks out.
  auto imported = co_await import_agent_session(fs::path(*home) / kAgentHomeConfigDir, ctx.data_dir);
  if (!imported)
    runner::print_line(ctx.err,
                       "warning: the agent's sign-in was not taken over: " + runner::display_text(imported.error()));
  co_return 0;
}

}  // namespace detail

}  // namespace wevi_cli::auth
