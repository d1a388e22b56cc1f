// exec_command: the host's gates, then the command on a thread of its own
// (it may run for minutes); its answer comes later through the replies
// channel with the request's number, or is dropped once the session ended.
#include <system_error>
#include <thread>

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

wevi_proto::WrpRpcMessage run_command(const std::string& req_tag, const pty::ExecCommandParams& params) {
  auto out = pty::exec_login_shell_command_ext(pty::ProcessEnv::current(), params);
  if (!out) return ev::Error{extract_error_code_or_default(out.error(), "exec_command_failed"), out.error()};
  return ev::ExecCommandResult{
      req_tag,        out->exit_code,  out->timed_out, std::move(out->stdout_text), std::move(out->stderr_text),
      out->truncated, out->duration_ms};
}

RpcOutcome exec(std::optional<std::uint64_t> req_id, const ExecCommand& r, HostSession& s) {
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
  try {
    // The thread holds the replies channel only weakly: it may outlive the
    // session and the event loop the channel's wake-up belongs to.
    std::thread([replies = std::weak_ptr<RepliesQueue>(s.arms.replies), req_id, tag = r.req_tag,
                 params = std::move(params), slot = std::move(*slot)]() mutable {
      auto answer = run_command(tag, params);
      send_deferred(replies.lock(), req_id, std::move(answer));
    }).detach();
  } catch (const std::system_error& e) {
    return error_reply("exec_command_failed", std::string("failed to spawn command: ") + e.what());
  }
  return RpcOutcome{};
}

}  // namespace

std::size_t running_commands(std::string_view session_id) { return exec_slots().running(session_id); }

ArmResult handle_exec_rpc(std::optional<std::uint64_t> req_id, const wevi_proto::WrpRpcRequest& req, HostSession& s) {
  if (auto* r = req.get<ExecCommand>()) co_return exec(req_id, *r, s);
  co_return std::nullopt;
}

}  // namespace wevi_zivara::server
