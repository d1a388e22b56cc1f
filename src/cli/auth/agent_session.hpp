#pragma once
// Taking over the session the agent program left after its sign-in.

#include <expected>
#include <filesystem>
#include <string>

#include "zivara/cloud/client/session_file.hpp"

namespace wevi_cli::auth {

// Reads "cloud_session.json" of `agent_dir` as a private file (another owner's file
// refused), requires it to be UTF-8 and the session record with plain tokens (no
// surrounding white space, not sealed), and saves it into `data_dir`. The saved session,
// or why nothing was saved.
std::expected<wevi_zivara::cloud::PersistedCloudSession, std::string> import_agent_session(
    const std::filesystem::path& agent_dir, const std::filesystem::path& data_dir);

}  // namespace wevi_cli::auth
