#pragma once
// The authentication arms of the dispatcher: `hello` and `submit_auth`, and
// the session loop's side of a pending approval (decision and deadline).
#include "proto/request/session_params.hpp"
#include "zivara/server/session_state.hpp"

namespace wevi_zivara::server {

RpcOutcome handle_hello(const wevi_proto::request::Hello& hello, HostSession& session);
RpcOutcome handle_submit_auth(const wevi_proto::request::SubmitAuth& submit, HostSession& session);

// The host user's answer (none: the request ended without one). Approval
// authenticates the session and stores its welcome in `pending_welcome`;
// otherwise the replies end the session (`close_after`).
RpcOutcome finish_manual_approval(HostSession& session, std::optional<bool> decision);
// The pending login's deadline has passed.
RpcOutcome expire_pending_auth(HostSession& session);

}  // namespace wevi_zivara::server
