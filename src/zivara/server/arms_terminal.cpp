// Terminal requests served by the host's terminal service: the environment
// check, the list, open, attach, detach, rename and close. Each arm applies
// its gates in a fixed order; the first that fails answers alone.
#include "zivara/pty/mux.hpp"
#include "zivara/server/arms.hpp"
#include "zivara/server/arms_common.hpp"
#include "zivara/server/dispatch.hpp"
#include "zivara/server/terminal_events.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::server {

namespace {

using namespace wevi_proto::request;
namespace ev = wevi_proto::event;

constexpr const char* kDisabled = "PERM_TERMINAL_DISABLED: remote terminal service is disabled on host";
constexpr const char* kLocked = "HOST_SCREEN_LOCKED: verify system password or security code first";

// Gates share one convention: none means go on, a value is the finished refusal to return to the
// controller.
std::optional<RpcOutcome> service_gate(HostSession& s) {
  if (s.backend->allows_zivara_terminal()) return std::nullopt;
  return error_reply("PERM_TERMINAL_DISABLED", kDisabled);
}

// A locked screen stops the request only until this session has verified a credential, which sets
// terminal_unlocked.
std::optional<RpcOutcome> lock_gate(const HostLockState& lock, const HostSession& s) {
  if (!lock.locked || s.arms.terminal_unlocked) return std::nullopt;
  return error_reply("HOST_SCREEN_LOCKED", kLocked);
}

// Service, user, lock and manager gates of open and attach; the manager, or
// the refusal.
std::expected<pty::PtySessionManager*, RpcOutcome> open_gates(const HostLockState& lock, HostSession& s) {
  if (auto r = service_gate(s)) return std::unexpected(std::move(*r));
  // An unknown lock state is read as nobody being logged in. It is tested before the lock itself,
  // so this refusal wins over the lock refusal.
  if (!lock.known)
    return std::unexpected(
        error_reply("HOST_USER_NOT_LOGGED_IN", "HOST_USER_NOT_LOGGED_IN: no active user session on controlled host"));
  if (auto r = lock_gate(lock, s)) return std::unexpected(std::move(*r));
  auto* m = s.backend->pty_manager();
  if (!m)
    return std::unexpected(error_reply("PLATFORM_CAP_UNSUPPORTED",
                                       "PLATFORM_CAP_UNSUPPORTED: remote terminal is unsupported on this host"));
  // A success always carries a non-null manager, so open and attach use it without another test.
  return m;
}

// Once this passes, rename and close use the manager pointer without testing it again.
std::optional<RpcOutcome> manager_gate_b(HostSession& s) {
  if (s.backend->pty_manager()) return std::nullopt;
  return error_reply("PLATFORM_CAP_UNSUPPORTED", "当前被控端不支持远程终端");
}

// The next number, skipping those of the session's live terminals. A number
// is taken even when the terminal service then fails.
std::uint16_t take_term_num(HostSession& s) {
  auto n = s.arms.term_numbers.take([&](std::uint16_t k) { return s.arms.terminals.contains(k); });
  return n.value_or(1);
}

// Common end of open and attach. Recording the number here is what makes take_term_num skip it
// later and lets forget_terminal find it; an open or attach that failed never gets this far and
// leaves no entry.
RpcOutcome attached(HostSession& s, std::string target_id, pty::HydratedTerminalSession h) {
  s.arms.terminals[h.term_num] = h.summary.term_id;
  auto payload = ws::base64_encode(std::string_view(h.payload));
  return one_reply(ev::TerminalAttached{std::move(target_id), std::move(h.summary), h.term_num,
                                        std::move(h.hydrate_mode), std::move(payload)});
}

// Searches by term id, not by number, and erases each match: the session may have attached the
// same terminal more than once, under different numbers.
void forget_terminal(HostSession& s, std::string_view term_id) {
  std::erase_if(s.arms.terminals, [&](const auto& e) { return e.second == term_id; });
}

// A null mux means the service is switched off. That is reported as an ordinary answer with a
// hint, not as an error, and the lock state is not queried, so user_logged_in is simply set to
// true.
RpcOutcome environment(const CheckTerminalEnvironment& r, HostSession& s, const pty::TerminalMuxInfo* mux) {
  ev::TerminalEnvironment e;
  e.target_id = r.target_id;
  e.os_platform = s.backend->host_identity().host_platform;
  if (!mux) {
    e.mux_backend = "disabled";
    e.user_logged_in = true;
    e.hint = "PERM_TERMINAL_DISABLED";
    return one_reply(std::move(e));
  }
  const auto lock = s.backend->query_host_lock_state(r.target_id);
  e.mux_backend = mux->backend;
  e.mux_version = mux->version;
  e.available_shells = mux->shells.shells;
  e.default_shell = mux->shells.default_shell;
  e.user_logged_in = lock.known;
  e.screen_locked = lock.locked;
  // With the screen unlocked there is nothing to verify, so access counts as verified even if
  // terminal_unlocked is false.
  e.access_verified = lock.locked ? s.arms.terminal_unlocked : true;
  e.supports_local_co_view = mux->display_present;
  // At most one hint is given, and a missing user takes precedence over a locked screen.
  if (!lock.known) {
    e.hint = "HOST_USER_NOT_LOGGED_IN";
  } else if (lock.locked && !s.arms.terminal_unlocked) {
    e.hint = "HOST_SCREEN_LOCKED";
  }
  // The lock does not enter into ready. With a known user, a supported multiplexer and a locked,
  // unverified screen the answer is ready = true, access_verified = false and the hint
  // HOST_SCREEN_LOCKED.
  e.ready = lock.known && mux->backend != "unsupported";
  return one_reply(std::move(e));
}

// Unlike the other arms it does not refuse when the service is off, so a controller can learn why
// terminals are unavailable.
asio::awaitable<RpcOutcome> check_environment(const CheckTerminalEnvironment& r, HostSession& s) {
  if (!s.backend->allows_zivara_terminal()) co_return environment(r, s, nullptr);
  std::optional<std::filesystem::path> dir;
  // Without a manager the directory stays unset and the probe still runs.
  if (auto* m = s.backend->pty_manager()) dir = m->mux_dir();
  // The first probe may run the multiplexer binary: off the session's thread.
  auto probe_job = run_job([dir] { return pty::probe_terminal_mux_info(pty::production_pty_host({}), dir); });
  auto probe = co_await std::move(probe_job);
  if (!probe) co_return error_reply("internal", probe.error());
  co_return environment(r, s, &*probe);
}

// A host without a manager yields an empty list, not an error; open and attach refuse in the same
// situation.
RpcOutcome list(const ListTerminals& r, HostSession& s) {
  if (auto g = service_gate(s)) return std::move(*g);
  if (auto g = lock_gate(s.backend->query_host_lock_state(r.target_id), s)) return std::move(*g);
  auto* m = s.backend->pty_manager();
  return one_reply(
      ev::TerminalsSnapshot{r.target_id, m ? m->list_terminals() : std::vector<wevi_proto::ZivaraTerminalSummary>{}});
}

// Only open has the MCP permission check, and it comes before the common gates: a request refused
// there gets PERM_MCP_DISABLED even if the service is off or the screen is locked.
RpcOutcome open(const OpenTerminal& r, HostSession& s) {
  const auto lock = s.backend->query_host_lock_state(r.target_id);
  if (auto refused = s.backend->check_mcp_permission(r.mcp_origin, "terminal_exec"); !refused)
    return error_reply("PERM_MCP_DISABLED", refused.error());
  auto m = open_gates(lock, s);
  if (!m) return std::move(m.error());
  // Taken after the gates, so a refused request uses up no number.
  const auto num = take_term_num(s);
  // The title is a view into the request, which must stay alive through the activity call below.
  std::optional<std::string_view> title;
  if (r.custom_title) title = *r.custom_title;
  s.backend->on_controller_activity(s.session_id, r.mcp_origin ? "mcp_terminal_open" : "terminal_open", title);
  pty::OpenTerminalFields f{r.cols, r.rows, r.shell, r.cwd, r.custom_title, r.env, r.persistent};
  // Passing terminal_events ties the terminal to this session's event channel; the number is the
  // one the session will know it by.
  auto h = (*m)->open_terminal(s.session_id, num, f, s.arms.terminal_events);
  if (!h) return error_reply("terminal_open_failed", h.error());
  return attached(s, r.target_id, std::move(*h));
}

// Each attach takes a new number, even for a terminal this session already holds; the old entry
// then stays beside the new one until detach or close removes both by term id.
RpcOutcome attach(const AttachTerminal& r, HostSession& s) {
  auto m = open_gates(s.backend->query_host_lock_state(r.target_id), s);
  if (!m) return std::move(m.error());
  const auto num = take_term_num(s);
  s.backend->on_controller_activity(s.session_id, "terminal_attach", r.term_id);
  auto h = (*m)->attach_terminal(s.session_id, r.term_id, num, r.cols, r.rows, r.known_offset, s.arms.terminal_events);
  if (!h) return error_reply("terminal_attach_failed", h.error());
  return attached(s, r.target_id, std::move(*h));
}

// Detaching is lenient: on a host without a manager it is acknowledged as done, since nothing can
// be attached there. Otherwise the reply is the fresh list.
RpcOutcome detach(const DetachTerminal& r, HostSession& s) {
  auto* m = s.backend->pty_manager();
  if (!m) return one_reply(ev::ActionOk{"detach_terminal", r.term_id});
  m->detach_terminal(s.session_id, r.term_id);
  forget_terminal(s, r.term_id);
  return one_reply(ev::TerminalsSnapshot{r.target_id, m->list_terminals()});
}

RpcOutcome rename(const RenameTerminal& r, HostSession& s) {
  if (auto g = manager_gate_b(s)) return std::move(*g);
  // No title in the request is passed on as none rather than as an empty string, so the manager
  // can tell the two apart.
  std::optional<std::string_view> title;
  if (r.custom_title) title = *r.custom_title;
  auto list = s.backend->pty_manager()->rename_terminal(r.term_id, title);
  if (!list) return error_reply("terminal_rename_failed", list.error());
  return one_reply(ev::TerminalsSnapshot{r.target_id, std::move(*list)});
}

RpcOutcome close(const CloseTerminal& r, HostSession& s) {
  if (auto g = manager_gate_b(s)) return std::move(*g);
  s.backend->on_controller_activity(s.session_id, "terminal_close", r.term_id);
  auto* m = s.backend->pty_manager();
  // If the close fails the session's entry is kept, so the number of a terminal that may still be
  // running is not handed out again.
  if (auto done = m->close_terminal(r.term_id, r.force_kill); !done)
    return error_reply("terminal_close_failed", done.error());
  forget_terminal(s, r.term_id);
  return one_reply(ev::TerminalsSnapshot{r.target_id, m->list_terminals()});
}

}  // namespace

// The quick arms run directly on the session's turn; only the environment check suspends, because
// of its probe.
ArmResult handle_terminal_rpc(const wevi_proto::WrpRpcRequest& req, HostSession& s) {
  if (auto* r = req.get<CheckTerminalEnvironment>()) co_return co_await check_environment(*r, s);
  if (auto* r = req.get<ListTerminals>()) co_return list(*r, s);
  if (auto* r = req.get<OpenTerminal>()) co_return open(*r, s);
  if (auto* r = req.get<AttachTerminal>()) co_return attach(*r, s);
  if (auto* r = req.get<DetachTerminal>()) co_return detach(*r, s);
  if (auto* r = req.get<RenameTerminal>()) co_return rename(*r, s);
  if (auto* r = req.get<CloseTerminal>()) co_return close(*r, s);
  co_return std::nullopt;
}

}  // namespace wevi_zivara::server
