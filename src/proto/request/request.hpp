// `WrpRpcRequest`: one request of a controller to a host inside a session,
// with its two writers and its reader.
//
// On the wire a request is one JSON object: "method" (the wire name),
// "params" (the method's fields; never written for the three unit methods)
// and, on every request after the handshake, "req_id" (the request number,
// added by the call path and read by the host before the request itself).
//
// The codec is pure: no state, no I/O, safe on any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "proto/json/error.hpp"
#include "proto/request/app_params.hpp"
#include "proto/request/method.hpp"
#include "proto/request/session_params.hpp"
#include "proto/request/target_params.hpp"

namespace wevi_proto {

namespace json {
class Writer;
}

class WrpRpcRequest {
 public:
  using ListTargets = request::ListTargets;
  using StartTarget = request::StartTarget;
  using StopTarget = request::StopTarget;
  using UnsubscribeStream = request::UnsubscribeStream;
  using SignOutHostAccount = request::SignOutHostAccount;
  using GetSystemTelemetry = request::GetSystemTelemetry;
  using UploadPackageChunk = request::UploadPackageChunk;

  // One alternative per method; each type names its method as `kMethod`.
  using Params = std::variant<ListTargets, StartTarget, StopTarget, UploadPackageChunk, UnsubscribeStream,
                              SignOutHostAccount, GetSystemTelemetry>;

  template <class P>
    requires std::is_constructible_v<Params, P&&>
  WrpRpcRequest(P&& params) : params_(std::forward<P>(params)) {}  // NOLINT: implicit by design

  WrpMethod method() const;
  const Params& params() const { return params_; }
  template <class P>
  const P* get() const { return std::get_if<P>(&params_); }

  // Text form: compact, "method" then "params", params in declaration order.
  // Used for "hello" and "submit_auth".
  void serialize_json(json::Writer& w) const;
  std::string to_text() const;
  // Value form: members ordered by key at every depth.
  nlohmann::json to_value() const;

  // Reads one request text. A fault is the fault text and its position
  // (`JsonError::to_string()` gives "... at line L column C"); nothing of a
  // refused request survives.
  static std::expected<WrpRpcRequest, json::JsonError> deserialize_json(std::string_view text);

  friend bool operator==(const WrpRpcRequest&, const WrpRpcRequest&) = default;

 private:
  Params params_;
};

// The call path's text: the value form with "req_id" added, printed compactly
// ("method", "params", "req_id" in that order; params keys sorted).
std::string serialize_call(const WrpRpcRequest& request, std::uint64_t req_id);

// The host's pre-scan: the request number of a received text, when the text
// is valid JSON whose top level is an object with a whole-number "req_id"
// from 0 to 2^64-1 (the last one when repeated). Otherwise none.
std::optional<std::uint64_t> scan_request_id(std::string_view text);

// Request numbers of one connected session: 1 for the first request, then
// one more per request, taken in one atomic step.
class RequestCounter {
 public:
  std::uint64_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> next_{1};
};

}  // namespace wevi_proto
