#pragma once
// The steps every remote sub-command shares: the run's context, host resolution, tool
// error extraction, ensure connection and mode, the tool call step and the output lines.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/mcp/cli_dispatcher.hpp"
#include "cli/state/cli_state.hpp"

namespace wevi_cli::runner {

using Dispatcher = wevi_zivara_app_lib::mcp::embedded_cli::backend::CliMcpDispatcher;

// What one run holds: made once, dropped when the run ends.
struct RunnerContext {
  std::filesystem::path data_dir;
  state::CliState state;
  Dispatcher& dispatcher;
};

struct ToolError {
  std::string code, message;
  nlohmann::json structured;  // the result's "structuredContent", null when absent
};

// The explicit host trimmed when not blank, else the default host as stored, else none.
std::optional<std::string> resolve_effective_host(const std::optional<std::string>& explicit_host,
                                                  const std::optional<std::string>& default_host);

// A tool error when the result is an object whose "isError" is the boolean true. A
// message that begins with the code and ":" loses that beginning (the code is shown
// beside it).
std::optional<ToolError> extract_tool_error(const nlohmann::json& result);

// "structuredContent", or null when absent (or the result is no object).
nlohmann::json structured_content(const nlohmann::json& result);

// One tool call: its structured content, or the failure as text (the call's own text, or
// "<code>: <message>" for a tool error). Prints nothing.
asio::awaitable<std::expected<nlohmann::json, std::string>> call_for_content(Dispatcher& dispatcher, std::string name,
                                                                             nlohmann::json arguments);

// Makes sure the host is connected and its mode at least `required_mode`; the effective
// host, or an error text. Prints nothing.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> ensure_connected_and_mode(
    Dispatcher& dispatcher, std::optional<std::string> host, std::optional<std::string> required_mode);

// The tool call step: the structured content, or nothing once the failure ("error: ..."
// or the tool error line) is printed. With `json_errors` a tool error prints its
// structured content as JSON on standard output instead.
asio::awaitable<std::optional<nlohmann::json>> call_step(RunnerContext& ctx, std::string name, nlohmann::json arguments,
                                                         bool json_errors = false);

// Reports a tool error as the tool call step does.
void report_tool_error(const ToolError& error, bool json_errors);
// "error [<code>]: <message>", both made safe for a terminal.
std::string tool_error_line(const ToolError& error);
// "error: <text>" on standard error, the text made safe for a terminal: failures of a
// call or a connection may carry a host's words.
void report_error(std::string_view text);

// Writes the text and a line feed.
void print_line(std::FILE* stream, std::string_view text);
// Two-space indented JSON and a line feed on standard output.
void print_json(const nlohmann::json& value);
// Compact JSON text (invalid bytes replaced, never thrown).
std::string compact_json(const nlohmann::json& value);

// A text from a remote peer made safe for a terminal: invalid bytes and control
// characters (C0, DEL, C1) become U+FFFD; bidirectional marks, overrides and isolates
// are dropped, so a name cannot reverse the rest of its line.
std::string display_text(std::string_view text);

// The member's string, or none when absent or of another type.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key);

// The member's boolean, else `fallback` when absent or of another type.
bool bool_member(const nlohmann::json& object, std::string_view key, bool fallback);

// The member's non-negative integer, or none.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key);

}  // namespace wevi_cli::runner
