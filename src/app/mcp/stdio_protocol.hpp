#pragma once
// The newline-delimited JSON-RPC line protocol that `--mcp` and `mcp stdio` speak on
// standard input and output: bounded line reading, the pre-checks a line passes before
// any JSON parsing (size, nesting) and the error lines the loops write themselves.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zivara/mcp_core/errors.hpp"

namespace wevi_zivara_app_lib::mcp {

// One line's longest message (512 KiB) and the most bytes read for one line.
inline constexpr std::size_t kStdioMessageLimit = 512 * 1024;
inline constexpr std::size_t kStdioLineReadLimit = kStdioMessageLimit + 2;
inline constexpr std::size_t kStdioNestingLimit = 32;
inline constexpr std::string_view kStdioTooLargeText = "MESSAGE_TOO_LARGE: exceeds 512 KiB";
inline constexpr std::string_view kStdioTooDeepText = "INVALID_ARGUMENT: JSON nesting depth exceeds 32";

// Reads lines from a file descriptor: at most `kStdioLineReadLimit` bytes of one line are
// kept, the rest of an over-long line is skipped.
class StdioLineReader {
 public:
  explicit StdioLineReader(int fd) : fd_(fd) {}

  struct Line {
    std::string bytes;  // line feed included when there was one
    bool complete = true;
  };
  // The next line; none at the end of input or on a read error.
  std::optional<Line> next();

 private:
  // Refills the buffer; false at the end of input or on an error.
  bool fill();

  int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// The reason a trimmed message is rejected before parsing, if any: more than 512 KiB, or
// 33 nested brackets or braces outside strings (the engine's `check_json_depth`).
std::optional<std::string_view> precheck_stdio_message(std::string_view message, bool complete);

// {"error":{"code":-32600,"message":M},"id":null,"jsonrpc":"2.0"}
std::string stdio_rejection_line(std::string_view message);

// The gateway or policy failure of a message with an id: code -32000, the error as
// "data", "message" as "CODE: message".
std::string stdio_error_line(const nlohmann::json& request_id, const wevi_zivara::mcp_core::McpStructuredError& e);

// The in-process engine's refusal: code -32600, the engine's error as it came.
std::string stdio_engine_error_line(const nlohmann::json& request_id,
                                    const wevi_zivara::mcp_core::McpStructuredError& e);

// One output line: the text and a line feed in one write, then a flush; errors ignored.
void write_stdio_line(std::string_view text);

// `write_stdio_error`: the error line of (code, message), unless the message had no id.
void write_stdio_error(bool no_id, const nlohmann::json& request_id, std::string code, std::string message);

}  // namespace wevi_zivara_app_lib::mcp
