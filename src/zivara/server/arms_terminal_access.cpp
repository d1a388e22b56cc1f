// verify_terminal_access and open_local_terminal_co_view: the terminal
// requests that need no terminal service of this session.
#include "zivara/server/arms.hpp"
#include "zivara/server/arms_common.hpp"

namespace wevi_zivara::server {

namespace {

using namespace wevi_proto::request;
using wevi_proto::event::TerminalAccessResult;

// Limit for one session, also sent in each result so that the controller can show how many tries
// are left.
constexpr std::uint8_t kMaxVerifyAttempts = 5;

// Two limits stand before the credential check: the session's own failure count and the host's
// guard, if there is one. Either can refuse without the credential being looked at.
asio::awaitable<RpcOutcome> verify(const VerifyTerminalAccess& r, HostSession& s) {
  auto& a = s.arms;
  // The refusal reports the current count and does not raise it.
  auto refused = [&] {
    return one_reply(TerminalAccessResult{r.target_id, false, a.terminal_verify_failures, kMaxVerifyAttempts,
                                          "TERM_VERIFY_RATE_LIMITED"});
  };
  if (a.terminal_verify_failures >= kMaxVerifyAttempts) co_return refused();
  // The host's guard counts these guesses too, so a reconnect gives no fresh attempts.
  std::optional<std::string_view> key;
  if (s.controller_pubkey_hex) key = *s.controller_pubkey_hex;
  std::optional<AuthBruteForceGuard::Reservation> reservation;
  if (s.guard) {
    // The attempt is reserved before the job is awaited. Each granted reservation must then be
    // settled once: released on success, confirmed as a failure otherwise.
    reservation = s.guard->reserve_attempt(s.peer_ip, key);
    if (!reservation->granted) co_return refused();
  }
  auto ok_job =
      run_job([backend = s.backend, target = r.target_id, credential = r.credential, unlock = r.unlock_desktop] {
        return backend->verify_terminal_lock_credential(target, credential, unlock);
      });
  auto ok = co_await std::move(ok_job);
  // A job that could not run takes the same path as a wrong credential, so it also uses up an
  // attempt.
  if (ok && *ok) {
    if (reservation) s.guard->release(*reservation);
    // Both flags must change together: the session's gates read the plain one, tasks outside its
    // turn the atomic one.
    a.terminal_unlocked = true;
    a.terminal_unlocked_shared->store(true);
    a.terminal_verify_failures = 0;
    s.backend->on_controller_activity(s.session_id, "terminal_auth_ok", std::nullopt);
    co_return one_reply(TerminalAccessResult{r.target_id, true, 0, kMaxVerifyAttempts, "verified"});
  }
  if (reservation) s.guard->confirm_failure(*reservation);
  // The fifth failure is still answered with TERM_VERIFY_FAILED and 5 of 5; the sixth request is
  // refused at the top as rate limited.
  if (a.terminal_verify_failures < 255) ++a.terminal_verify_failures;
  co_return one_reply(
      TerminalAccessResult{r.target_id, false, a.terminal_verify_failures, kMaxVerifyAttempts, "TERM_VERIFY_FAILED"});
}

// Opens the view on the host's side through a job and answers with the text the backend returns.
// Activity is reported before the job, so a failed attempt is noted as well.
asio::awaitable<RpcOutcome> co_view(const OpenLocalTerminalCoView& r, HostSession& s) {
  if (!s.backend->allows_zivara_terminal())
    co_return error_reply("PERM_TERMINAL_DISABLED",
                          "PERM_TERMINAL_DISABLED: remote terminal service is disabled on host");
  s.backend->on_controller_activity(s.session_id, "terminal_co_view", r.term_id);
  auto res_job = run_job([backend = s.backend, target = r.target_id, term = r.term_id] {
    return backend->open_local_terminal_co_view(target, term);
  });
  auto res = co_await std::move(res_job);
  if (!res) co_return error_reply("internal", res.error());
  if (!*res) co_return error_reply("terminal_co_view_failed", res->error());
  co_return one_reply(wevi_proto::event::ActionOk{"open_local_terminal_co_view", **res});
}

}  // namespace

ArmResult handle_terminal_access_rpc(const wevi_proto::WrpRpcRequest& req, HostSession& s) {
  if (auto* r = req.get<VerifyTerminalAccess>()) co_return co_await verify(*r, s);
  if (auto* r = req.get<OpenLocalTerminalCoView>()) co_return co_await co_view(*r, s);
  co_return std::nullopt;
}

}  // namespace wevi_zivara::server
