#pragma once
// The authentication arms of the dispatcher: `hello` and `submit_auth`, and
// the session loop's side of a pending approval (decision and deadline).
#include "proto/request/session_params.hpp"
#include "zivara/server/session_state.hpp"

namespace wevi_zivara::server {

RpcOutcome handle_hello(const wevi_proto::request::Hello& hello, HostSession& session);
RpcOutcome handle_submit_auth(const wevi_proto::request::SubmitAuth& submit, HostSession& session);

// The host user's answer (none: the request ended without one). An Allow
// authenticates the session and stores its welcome in `pending_welcome`; it
// enrols the controller only when the controller asked to be trusted and the
// user chose to trust it. Otherwise the replies end the session (`close_after`).
RpcOutcome finish_manual_approval(HostSession& session, std::optional<ApprovalAnswer> decision);
// The pending login's deadline has passed.
RpcOutcome expire_pending_auth(HostSession& session);

}  // namespace wevi_zivara::server
