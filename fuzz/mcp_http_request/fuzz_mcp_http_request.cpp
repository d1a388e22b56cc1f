// The loopback endpoint's request reader over memory, whole and one byte at a time: only
// the listed outcomes (closed, the three bad-request codes, too large, a request, or an
// I/O error), both readings agree, no read past the bytes given, and every bound holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "app/mcp/http_request.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_mcp_http_request {

namespace am = wevi_zivara_app_lib::mcp;

namespace {

struct Reading {
  std::string outcome;
  std::size_t consumed = 0;
};

Reading read_with(const std::string& bytes, std::size_t step) {
  asio::io_context io;
  am::MemoryByteSource source(bytes, step);
  auto fut = asio::co_spawn(io, am::read_mcp_http_request(source), asio::use_future);
  io.run();
  const auto r = fut.get();
  Reading out{"", source.consumed()};
  if (source.consumed() > bytes.size()) std::abort();
  if (!r) {
    out.outcome = "io";
    return out;
  }
  if (std::holds_alternative<am::HttpClosed>(*r)) {
    out.outcome = "closed";
  } else if (const auto* bad = std::get_if<am::HttpBadRequest>(&*r)) {
    if (bad->code != "EMPTY_REQUEST_LINE" && bad->code != "HEADERS_TOO_LARGE" && bad->code != "INVALID_CONTENT_LENGTH")
      std::abort();
    out.outcome = "bad " + bad->code;
  } else if (const auto* large = std::get_if<am::HttpTooLarge>(&*r)) {
    if (large->message != "request body > 512 KiB" && large->message != "chunked request body > 512 KiB") std::abort();
    out.outcome = "large " + large->message + large->session_id.value_or("");
  } else {
    const auto& req = std::get<am::HttpRequest>(*r);
    if (req.body.size() > am::kHttpBodyLimit || (req.method != "POST" && !req.body.empty())) std::abort();
    if (req.session_id && (req.session_id->empty() || req.session_id->size() > am::kHttpSessionIdLimit)) std::abort();
    if (req.method.empty() || req.path.empty()) std::abort();
    out.outcome = "req " + req.method + " " + req.path + " " + req.body + req.host.value_or("") +
                  req.origin.value_or("") + req.bearer.value_or("") + req.session_id.value_or("") +
                  (req.duplicate ? "1" : "0");
  }
  return out;
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_mcp_http_request)(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const Reading whole = read_with(bytes, am::kHttpReadBuffer);
  const Reading bytewise = read_with(bytes, 1);
  if (whole.outcome != bytewise.outcome) std::abort();
  // A refusal of the head, or of a declared body, reads no more than the head's bound
  // (and the one byte that shows a line is over it).
  const bool head_only = whole.outcome.starts_with("bad ") || whole.outcome.starts_with("large request body");
  if (head_only && (whole.consumed > am::kHttpHeadLimit + 1 || bytewise.consumed != whole.consumed)) std::abort();
  return 0;
}

}  // namespace fuzz_mcp_http_request
