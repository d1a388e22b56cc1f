#pragma once
// How the tools read their arguments and check the host's MCP permissions. Every
// function is pure; a refusal is INVALID_ARGUMENT or MCP_SCOPE_DENIED, neither retryable
// nor dirty, with a message naming the argument in single quotes. Members are looked up
// by exact key; arguments that are not an object have no members.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/target/summary.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/mcp_core/errors.hpp"

namespace wevi_zivara::mcp_core {

template <class T>
using ArgResult = std::expected<T, McpStructuredError>;

// The INVALID_ARGUMENT refusal with `message`.
McpStructuredError invalid_argument(std::string message);

// The member `key` of an argument object; none when absent or not an object.
const nlohmann::json* arg_member(const nlohmann::json& args, std::string_view key);
// A string member trimmed of white space; none when absent, not a string or blank.
std::optional<std::string> trimmed_string(const nlohmann::json& args, std::string_view key);
// A JSON integer that is not negative; anything else counts as absent.
std::optional<std::uint64_t> unsigned_arg(const nlohmann::json& args, std::string_view key);

// Optional arguments of the wrong JSON type count as absent: a JSON integer that is not
// negative, a string, a boolean.
std::optional<std::uint64_t> optional_u64_arg(const nlohmann::json& args, std::string_view key);
std::optional<std::string> optional_string_arg(const nlohmann::json& args, std::string_view key);
std::optional<bool> optional_bool_arg(const nlohmann::json& args, std::string_view key);

// A JSON number (unsigned, signed or floating) that is finite.
ArgResult<double> required_f64(const nlohmann::json& args, std::string_view key);
// A string of at least one byte, untrimmed; it borrows from `args`.
ArgResult<std::string_view> required_str(const nlohmann::json& args, std::string_view key);
// Absent or null: empty; else an array of strings, kept as they are.
ArgResult<std::vector<std::string>> parse_optional_string_vec(const nlohmann::json& args, std::string_view key);
// Absent or null: empty; else an object of trimmed names to texts (strings, booleans and
// numbers as their JSON text). Of two keys trimming to one name the later in key order wins.
ArgResult<std::unordered_map<std::string, std::string>> parse_optional_env_map(const nlohmann::json& args,
                                                                               std::string_view key);
// "fallback_mode": view or background; none when absent, not a string or blank.
ArgResult<std::optional<McpControlMode>> parse_optional_fallback_mode(const nlohmann::json& args);
// A loopback address to bind a local listener to: any of 127.0.0.0/8 in dotted form,
// "::1", "localhost" (any case) and blank give "127.0.0.1". Else a plain error text.
std::expected<std::string, std::string> normalize_loopback_bind_ip(std::string_view text);

struct SplitDestination {
  std::optional<std::string> dir;
  std::string file_name;
  friend bool operator==(const SplitDestination&, const SplitDestination&) = default;
};
// A remote file path as the folder to write in (none: the host's default) and the name.
ArgResult<SplitDestination> split_zivara_dest_dir_and_filename(std::string_view path);

// Whether the target's host granted `scope` ("terminal_exec", "file_read", "file_write",
// "screen_capture", "gui_input"; other texts need only MCP control). A target without an
// MCP record is refused: every host of ours publishes one.
std::expected<void, McpStructuredError> check_target_mcp_scope(const wevi_proto::ZivaraTargetSummary& target,
                                                               std::string_view scope);

}  // namespace wevi_zivara::mcp_core
