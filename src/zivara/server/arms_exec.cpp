// exec_command: the host's gates, then the command started from the session's
// turn and served on the session's executor (it may run for minutes); its
// answer comes later through the replies channel with the request's number,
// or is dropped once the session ended.
#include <asio/this_coro.hpp>

#include "zivara/pty/exec.hpp"
#include "zivara/server/arms.hpp"
#include "zivara/server/arms_common.hpp"
#include "zivara/server/dispatch.hpp"

namespace wevi_zivara::server {

namespace {

using wevi_proto::request::ExecCommand;
namespace ev = wevi_proto::event;

// Process-wide: at most 8 running commands per session. Never destroyed, as
// a command may outlive everything else.
pty::ExecSlots& exec_slots() {
  static auto* slots = new pty::ExecSlots;
  return *slots;
}

wevi_proto::WrpRpcMessage command_result(const std::string& req_tag, pty::ExecCommandOutcome out) {
  return ev::ExecCommandResult{
      req_tag,       out.exit_code,  out.timed_out, std::move(out.stdout_text), std::move(out.stderr_text),
      out.truncated, out.duration_ms};
}

RpcOutcome exec(const asio::any_io_executor& ex, std::optional<std::uint64_t> req_id, const ExecCommand& r,
                HostSession& s) {
  auto& b = *s.backend;
  const auto lock = b.query_host_lock_state(r.target_id);
  if (auto refused = b.check_mcp_permission(r.mcp_origin, "terminal_exec"); !refused)
    return error_reply("PERM_MCP_DISABLED", refused.error());
  if (!b.allows_zivara_terminal()) return error_reply("PERM_TERMINAL_DISABLED", "被控端未开启远程命令执行");
  if (!lock.known || (lock.locked && !s.arms.terminal_unlocked))
    return error_reply("HOST_SCREEN_LOCKED", "HOST_SCREEN_LOCKED: verify system password or security code first");
  auto slot = exec_slots().acquire(s.session_id);
  if (!slot) return error_reply(extract_error_code_or_default(slot.error(), "SESSION_LIMIT"), slot.error());
  b.on_controller_activity(s.session_id, r.mcp_origin ? "mcp_exec_command" : "exec_command", std::nullopt);
  pty::ExecCommandParams params{r.command, r.args, r.stdin_text, r.shell,
                                r.cwd,     r.env,  r.timeout_ms, r.max_output_bytes};
  // The command holds the replies channel only weakly: it may outlive the session.
  auto started = pty::start_exec_command(
      ex, pty::ProcessEnv::current(), params,
      [replies = std::weak_ptr<RepliesQueue>(s.arms.replies), req_id, tag = r.req_tag, slot = std::move(*slot)](
          pty::ExecCommandOutcome out) { send_deferred(replies.lock(), req_id, command_result(tag, std::move(out))); });
  if (!started)
    return error_reply(extract_error_code_or_default(started.error(), "exec_command_failed"), started.error());
  return RpcOutcome{};
}

}  // namespace

std::size_t running_commands(std::string_view session_id) { return exec_slots().running(session_id); }

ArmResult handle_exec_rpc(std::optional<std::uint64_t> req_id, const wevi_proto::WrpRpcRequest& req, HostSession& s) {
  if (auto* r = req.get<ExecCommand>()) {
    const auto ex = co_await asio::this_coro::executor;
    co_return exec(ex, req_id, *r, s);
  }
  co_return std::nullopt;
}

}  // namespace wevi_zivara::server
