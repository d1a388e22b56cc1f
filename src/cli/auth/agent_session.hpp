#pragma once
// Taking over the session the agent program left after its sign-in.

#include <expected>
#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "zivara/cloud/client/session_file.hpp"

namespace wevi_cli::auth {

// Reads "cloud_session.json" of `agent_dir` as a private file (another owner's file
// refused), requires it to be UTF-8 and the session record with plain tokens (no
// surrounding white space, not sealed). The session, or why it cannot be taken.
std::expected<wevi_zivara::cloud::PersistedCloudSession, std::string> read_agent_session(
    const std::filesystem::path& agent_dir);

// The agent's session read as above and stored into `data_dir` as an in-process sign-in
// stores its own: only with the authority key of its cloud that its lease verifies
// under. The stored session, or why nothing was stored.
asio::awaitable<std::expected<wevi_zivara::cloud::PersistedCloudSession, std::string>> import_agent_session(
    std::filesystem::path agent_dir, std::filesystem::path data_dir);

}  // namespace wevi_cli::auth
