#pragma once
// The request arms beside authentication, one file per area. Each handler
// takes a request that passed the dispatcher's gates and answers none when
// the method is not one of its own.
#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "proto/request/request.hpp"
#include "zivara/server/session_state.hpp"

namespace wevi_zivara::server {

using ArmResult = asio::awaitable<std::optional<RpcOutcome>>;

// subscribe_stream, unsubscribe_stream, set_stream_quality.
ArmResult handle_stream_rpc(const wevi_proto::WrpRpcRequest& req, HostSession& s);
// list_files, create_dir, delete_file, stat_file, uploads and downloads.
ArmResult handle_file_rpc(std::optional<std::uint64_t> req_id, const wevi_proto::WrpRpcRequest& req, HostSession& s);
// start/stop/clone_target, list_apps, launch_app, ensure_app_ready.
ArmResult handle_target_rpc(std::optional<std::uint64_t> req_id, const wevi_proto::WrpRpcRequest& req, HostSession& s);
// Clipboard, thumbnail, UI tree, key combos, cursor, sign-out, displays, telemetry.
ArmResult handle_device_rpc(const wevi_proto::WrpRpcRequest& req, HostSession& s);
// verify_terminal_access, open_local_terminal_co_view.
ArmResult handle_terminal_access_rpc(const wevi_proto::WrpRpcRequest& req, HostSession& s);
// check_terminal_environment, list/open/attach/detach/rename/close_terminal.
ArmResult handle_terminal_rpc(const wevi_proto::WrpRpcRequest& req, HostSession& s);
// exec_command: answers later with the request's number.
ArmResult handle_exec_rpc(std::optional<std::uint64_t> req_id, const wevi_proto::WrpRpcRequest& req, HostSession& s);
// Commands of session `session_id` still running; they outlive their session.
std::size_t running_commands(std::string_view session_id);
// Loopback and TCP tunnel requests: the tunnels answer through the session's sink.
ArmResult handle_tunnel_rpc(std::optional<std::uint64_t> req_id, const wevi_proto::WrpRpcRequest& req, HostSession& s);

}  // namespace wevi_zivara::server
