/*
 * Takes a request from JSON text to its outcome. Parsing comes first, then a fixed row of gates:
 * hello and submit_auth, authentication, end-to-end encryption, and the scope of the method. A
 * request that passes them is offered to one arm after another until one returns an outcome.
 * Refusals are ordinary replies built by `one`, and the session supplies the backend and the state
 * that the gates read.
 */
#include "zivara/server/dispatch.hpp"

#include <fmt/format.h>

#include "proto/request/host_rules.hpp"
#include "proto/request/request.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/server/arms.hpp"
#include "zivara/server/auth.hpp"

namespace wevi_zivara::server {

namespace {

using wevi_proto::WrpMethod;
using wevi_proto::WrpRpcMessage;
using Error = wevi_proto::event::Error;

RpcOutcome one(WrpRpcMessage m, bool close_after = false) {
  RpcOutcome o;
  o.replies.push_back(std::move(m));
  o.close_after = close_after;
  return o;
}

}  // namespace

// The result drives the scope gate in `handle_rpc_request`: none means that no scope is asked of
// the backend, though authentication and encryption are still required for everything except hello
// and submit_auth.
std::optional<std::string_view> required_scope_for_rpc(WrpMethod m) {
  constexpr std::string_view view = "desktop_view", control = "desktop_control", files = "file_transfer",
                             term = "terminal_exec";
  switch (m) {
    case WrpMethod::Hello:
    case WrpMethod::SubmitAuth:
    case WrpMethod::ListTargets:
    case WrpMethod::UnsubscribeStream:
    case WrpMethod::SetStreamQuality:
    case WrpMethod::SetCursorCapture:
      return std::nullopt;
    case WrpMethod::StartTarget:
    case WrpMethod::StopTarget:
    case WrpMethod::CloneTarget:
    case WrpMethod::LaunchApp:
    case WrpMethod::EnsureAppReady:
    case WrpMethod::SetBlackoutKeepAwake:
    case WrpMethod::GetClipboard:
    case WrpMethod::SetClipboard:
    case WrpMethod::SendKeyCombo:
    case WrpMethod::SetAutoClipboard:
    case WrpMethod::SignOutHostAccount:
    case WrpMethod::SetDisplayResolution:
    case WrpMethod::CreateVirtualDisplay:
    case WrpMethod::RemoveVirtualDisplay:
      return control;
    case WrpMethod::SubscribeStream:
    case WrpMethod::ListApps:
    case WrpMethod::CaptureThumbnail:
    case WrpMethod::InspectUiTree:
    case WrpMethod::ListDisplayModes:
    case WrpMethod::GetSystemTelemetry:
      return view;
    case WrpMethod::UploadPackageInit:
    case WrpMethod::UploadPackageChunk:
    case WrpMethod::UploadPackageCommit:
    case WrpMethod::ListFiles:
    case WrpMethod::CreateDir:
    case WrpMethod::DeleteFile:
    case WrpMethod::StatFile:
    case WrpMethod::DownloadFileInit:
    case WrpMethod::DownloadFileChunk:
    case WrpMethod::DownloadFileClose:
      return files;
    case WrpMethod::CheckTerminalEnvironment:
    case WrpMethod::VerifyTerminalAccess:
    case WrpMethod::OpenLocalTerminalCoView:
    case WrpMethod::ListTerminals:
    case WrpMethod::OpenTerminal:
    case WrpMethod::AttachTerminal:
    case WrpMethod::DetachTerminal:
    case WrpMethod::RenameTerminal:
    case WrpMethod::CloseTerminal:
    case WrpMethod::ExecCommand:
    case WrpMethod::OpenLoopbackTunnel:
    case WrpMethod::LoopbackTunnelWrite:
    case WrpMethod::CloseLoopbackTunnel:
    case WrpMethod::OpenTcpTunnel:
      return term;
  }
  // Reached only by a value that matches no case above. As none skips the scope check, a new
  // method needs its own case.
  return std::nullopt;
}

std::string extract_error_code_or_default(std::string_view text, std::string_view fallback) {
  return wevi_proto::request::refusal_code(text, fallback);
}

asio::awaitable<RpcOutcome> handle_rpc_text(std::optional<std::uint64_t> req_id, std::string_view text,
                                            HostSession& session) {
  // `parsed` lives in this coroutine's frame, which stays suspended while the inner call runs, so
  // the reference handed on remains valid until the answer.
  const auto parsed = wevi_proto::WrpRpcRequest::deserialize_json(text);
  co_return co_await handle_rpc_request(req_id, parsed, session);
}

asio::awaitable<RpcOutcome> handle_rpc_request(std::optional<std::uint64_t> req_id, const ParsedRequest& parsed,
                                               HostSession& session) {
  if (!parsed) co_return one(Error{"bad_request", "invalid RPC JSON: " + parsed.error().to_string()});
  const auto& req = *parsed;
  // These two must come before the gates below, because they are the requests by which a session
  // becomes authenticated.
  if (auto* h = req.get<wevi_proto::request::Hello>()) co_return handle_hello(*h, session);
  if (auto* s = req.get<wevi_proto::request::SubmitAuth>()) co_return handle_submit_auth(*s, session);

  if (!session.authenticated)
    co_return one(Error{"unauthorized", "authenticate via Hello before invoking WRP commands"});
  // Unlike the other refusals here, this one sets `close_after`.
  if (!session.e2ee_ready())
    co_return one(
        Error{"e2ee_required", "All WRP RPC commands require an established end-to-end encrypted WRP session"}, true);

  const auto method = req.method();
  if (auto scope = required_scope_for_rpc(method)) {
    auto& backend = *session.backend;
    // A view into the session's own string, or none when the session has no controller key; the
    // backend is asked in both cases.
    std::optional<std::string_view> key;
    if (session.controller_pubkey_hex) key = *session.controller_pubkey_hex;
    auto verdict = backend.check_controller_scope(key, *scope);
    // Telemetry is open to either of two scopes. A controller holding only terminal_exec fails the
    // desktop_view check, passes this second one and goes on. If both fail, the event and the
    // reply carry terminal_exec and the error of the second check.
    if (!verdict && method == WrpMethod::GetSystemTelemetry) {
      scope = "terminal_exec";
      verdict = backend.check_controller_scope(key, *scope);
    }
    if (!verdict) {
      backend.on_security_event("scope_denied", session.session_id,
                                fmt::format("scope={} err={}", *scope, verdict.error()));
      co_return one(Error{"scope_denied", verdict.error()});
    }
  }

  if (method == WrpMethod::ListTargets)
    co_return one(wevi_proto::event::TargetsSnapshot{session.backend->list_targets()});
  // An arm that returns no outcome passes the request on to the next; the first outcome ends the
  // chain. `req` is only lent to the arms, so it is still whole for the later ones.
  if (auto o = co_await handle_stream_rpc(req, session)) co_return std::move(*o);
  if (auto o = co_await handle_file_rpc(req_id, req, session)) co_return std::move(*o);
  if (auto o = co_await handle_target_rpc(req_id, req, session)) co_return std::move(*o);
  if (auto o = co_await handle_device_rpc(req, session)) co_return std::move(*o);
  if (auto o = co_await handle_terminal_access_rpc(req, session)) co_return std::move(*o);
  if (auto o = co_await handle_terminal_rpc(req, session)) co_return std::move(*o);
  if (auto o = co_await handle_exec_rpc(req_id, req, session)) co_return std::move(*o);
  if (auto o = co_await handle_tunnel_rpc(req_id, req, session)) co_return std::move(*o);

  // No arm took the method, so the reply names it by its wire name. The code stands both in the
  // error's code field and at the start of its text.
  const auto name = wevi_proto::method_info(method).wire;
  co_return one(
      Error{"PLATFORM_CAP_UNSUPPORTED", fmt::format("PLATFORM_CAP_UNSUPPORTED: {} is unsupported on this host", name)});
}

}  // namespace wevi_zivara::server
