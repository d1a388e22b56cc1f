/*
 * Frames and encodes the stdio traffic: raw bytes become lines of bounded length, and errors
 * become single JSON-RPC lines. StdioLineReader keeps unread input in buffer_ from pos_ on; next()
 * cuts lines from it and calls fill() when it runs dry. A caller passes the trimmed line to
 * precheck_stdio_message before parsing it, which bounds size and nesting. Output goes through
 * write_stdio_line, which bypasses the stdio buffer.
 */
#include "app/mcp/stdio_protocol.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "zivara/mcp_core/engine.hpp"

namespace wevi_zivara_app_lib::mcp {

namespace {

using nlohmann::json;
constexpr std::size_t kStdioReadChunk = 64 * 1024;

}  // namespace

// Drops the consumed front first, so the buffer holds unread bytes only. End of input and a read
// error both give false.
bool StdioLineReader::fill() {
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buffer_.size();
  bool got = false;
  // The new room is not cleared first: the read fills what is kept of it.
  buffer_.resize_and_overwrite(old + kStdioReadChunk, [&](char* p, std::size_t) {
    for (;;) {
      const ssize_t n = ::read(fd_, p + old, kStdioReadChunk);
      if (n < 0 && errno == EINTR) continue;
      got = n > 0;
      // On failure the old size is returned, which keeps the unread bytes and gives up the new
      // room.
      return old + (got ? static_cast<std::size_t>(n) : 0);
    }
  });
  return got;
}

std::optional<StdioLineReader::Line> StdioLineReader::next() {
  Line line;
  line.bytes.clear();
  // Up to and including a line feed, at most the read limit.
  for (;;) {
    const std::size_t room = kStdioLineReadLimit - line.bytes.size();
    const std::size_t avail = buffer_.size() - pos_;
    const std::size_t take_max = std::min(room, avail);
    const auto lf = buffer_.find('\n', pos_);
    // The line feed must fit in the room too: with room for 5 bytes, one at offset 4 ends the
    // line, while one at offset 5 is left and the line is cut at 5.
    if (lf != std::string::npos && lf - pos_ < take_max) {
      line.bytes.append(buffer_, pos_, lf - pos_ + 1);
      pos_ = lf + 1;
      break;
    }
    line.bytes.append(buffer_, pos_, take_max);
    pos_ += take_max;
    if (line.bytes.size() == kStdioLineReadLimit) break;
    if (!fill()) {
      // Last bytes without a line feed still come back as a line; the call after that gives none.
      if (line.bytes.empty()) return std::nullopt;
      break;
    }
  }
  // A line is whole when it ends in a line feed or is no longer than the message limit.
  line.complete = line.bytes.size() < kStdioMessageLimit + 1 || line.bytes.back() == '\n';
  if (line.complete) return line;
  // Skip the rest of the line, up to and including its line feed or the end of input.
  for (;;) {
    const auto lf = buffer_.find('\n', pos_);
    if (lf != std::string::npos) {
      pos_ = lf + 1;
      return line;
    }
    // Marks everything as consumed, so the next fill() discards it and a huge line does not pile
    // up in memory.
    pos_ = buffer_.size();
    if (!fill()) return line;
  }
}

std::optional<std::string_view> precheck_stdio_message(std::string_view message, bool complete) {
  // The limit applies to the trimmed text, so a message of exactly that size plus its line feed
  // passes. Size is tested first to spare the depth scan.
  if (!complete || message.size() > kStdioMessageLimit) return kStdioTooLargeText;
  if (wevi_zivara::mcp_core::check_json_depth(message)) return kStdioTooDeepText;
  return std::nullopt;
}

std::string stdio_rejection_line(std::string_view message) {
  // The id is null because the message was rejected before parsing.
  return json{{"error", {{"code", -32600}, {"message", message}}}, {"id", nullptr}, {"jsonrpc", "2.0"}}.dump();
}

namespace {

std::string stdio_error_object(int code, const json& request_id, const wevi_zivara::mcp_core::McpStructuredError& e) {
  return json{{"error", {{"code", code}, {"data", e.to_json()}, {"message", e.code + ": " + e.message}}},
              {"id", request_id},
              {"jsonrpc", "2.0"}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string stdio_error_line(const json& request_id, const wevi_zivara::mcp_core::McpStructuredError& e) {
  return stdio_error_object(-32000, request_id, e);
}

std::string stdio_engine_error_line(const json& request_id, const wevi_zivara::mcp_core::McpStructuredError& e) {
  return stdio_error_object(-32600, request_id, e);
}

void write_stdio_line(std::string_view text) {
  // Straight to the descriptor, the text and the line feed in one call (nothing else
  // writes to standard output in these modes; whatever the stream holds goes first).
  (void)std::fflush(stdout);
  char lf = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&lf, 1}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t n = ::writev(STDOUT_FILENO, next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto done = static_cast<std::size_t>(n);
    // Handles partial writes. Of a 10 byte text with 4 written, the first part moves on by 4 and
    // keeps 6; with 10 written it is finished and the line feed remains. An empty text is passed
    // over in the same way.
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

void write_stdio_error(bool no_id, const json& request_id, std::string code, std::string message) {
  // Without an id the client has nothing to match a reply to.
  if (no_id) return;
  write_stdio_line(stdio_error_line(request_id, wevi_zivara::mcp_core::McpStructuredError::new_error(
                                                    std::move(code), std::move(message), false, false)));
}

}  // namespace wevi_zivara_app_lib::mcp
