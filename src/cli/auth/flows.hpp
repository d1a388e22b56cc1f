#pragma once
// The flows of run_auth_command, one source each (sources only).

#include <asio/awaitable.hpp>

#include "cli/auth/auth.hpp"

namespace wevi_cli::auth::detail {

// Sign-in (signin.cpp): to the agent program or in process.
asio::awaitable<int> sign_in(AuthContext& ctx, const args::auth::Login& login);
// account.cpp
int report_status(AuthContext& ctx, bool json);
int sign_out(AuthContext& ctx, const args::auth::Logout& logout);

// agent.cpp: runs the agent program with `args`, standard streams and environment
// inherited, and waits: its exit status, 1 when a signal ended it, none when it could not
// be started (`launch_error` then holds the system's text).
std::optional<int> run_agent_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     std::string& launch_error);
// The agent sign-in of a found agent program; its session taken over when its lease checks out.
asio::awaitable<int> agent_sign_in(AuthContext& ctx, std::filesystem::path program, args::auth::Login login);

}  // namespace wevi_cli::auth::detail
