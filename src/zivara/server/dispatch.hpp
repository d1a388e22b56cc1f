#pragma once
// The request dispatcher of a host session: parses one sealed JSON request,
// lets only `hello` and `submit_auth` through before authentication, checks
// the scope the method needs and runs the method's arm.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "proto/request/method.hpp"
#include "proto/request/request.hpp"
#include "zivara/server/session_state.hpp"

namespace wevi_zivara::server {

// "desktop_view", "desktop_control", "file_transfer", "terminal_exec", or none.
// Not defined for hello and submit_auth (none).
std::optional<std::string_view> required_scope_for_rpc(wevi_proto::WrpMethod method);

// The upper-case code before the first ':' of a failure text, else `fallback`.
std::string extract_error_code_or_default(std::string_view text, std::string_view fallback);

// A request as read from its text (see WrpRpcRequest::deserialize_json).
using ParsedRequest = std::expected<wevi_proto::WrpRpcRequest, wevi_proto::json::JsonError>;

// `parsed` is read until the request is answered: the caller keeps it alive. (A request
// held by value, about 700 bytes, would make each call's coroutine frame too large for
// Asio to reuse, so every request would allocate one.)
asio::awaitable<RpcOutcome> handle_rpc_request(std::optional<std::uint64_t> req_id, const ParsedRequest& parsed,
                                               HostSession& session);
// Parses `text`, which the caller keeps alive until the answer, then handle_rpc_request.
asio::awaitable<RpcOutcome> handle_rpc_text(std::optional<std::uint64_t> req_id, std::string_view text,
                                            HostSession& session);

}  // namespace wevi_zivara::server
