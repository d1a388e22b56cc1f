#pragma once
// File copy between this machine and a host: one file, or a directory tree walked here
// with one tool call per file and per remote directory.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/args/values.hpp"
#include "cli/runner/steps.hpp"

namespace wevi_cli::runner {

// How deep a walk goes before it stops.
inline constexpr int kMaxCopyDepth = 64;

// The copy's result (the transfer's reply, or a summary of a tree) or the error text.
asio::awaitable<std::expected<nlohmann::json, std::string>> execute_cp_command(Dispatcher& dispatcher,
                                                                               std::string lease_mode,
                                                                               std::optional<std::string> host_id,
                                                                               args::CopyEndpoint src,
                                                                               args::CopyEndpoint dst, bool recursive);

// `base` without its trailing "/" and "\", then "/" and `name`; `name` alone for an empty
// or "." base; "/" and `name` for a base of separators only.
std::string join_zivara_path(std::string_view base, std::string_view name);

// An absolute path as typed, else the path after the working directory (not normalised).
std::string to_abs_local_string(std::string_view path);

}  // namespace wevi_cli::runner
