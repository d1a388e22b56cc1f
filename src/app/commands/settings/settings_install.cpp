/*
 * Connects the settings command names to the functions that carry them out. A body reads its
 * arguments by position from the call, runs the command function and turns the result into JSON,
 * null or an error text. Commands that answer the host status share one signature and one table;
 * the others are registered one by one, as async bodies when they must wait. Installation goes on
 * past a refused name and reports it in the final result.
 */
#include "app/commands/settings/settings_install.hpp"

#include "app/commands/call_args.hpp"
#include "app/commands/settings/crash_commands.hpp"
#include "app/commands/settings/device_commands.hpp"
#include "app/commands/settings/device_sign_out.hpp"
#include "app/commands/settings/hosting_commands.hpp"
#include "app/commands/settings/platform_commands.hpp"
#include "app/commands/settings/update_commands.hpp"
#include "app/hosting/hosting.hpp"
#include "proto/json/record.hpp"
#include "zivara/vault/common.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using args::given_text;
using args::maybe_flag;
using args::state_of;
using ipc::Answer;
using ipc::Call;

// Shared ownership keeps the state alive while a coroutine waits. The cast is unchecked, so the
// call's state must really be a ZivaraAppState.
std::shared_ptr<ZivaraAppState> shared_of(const Call& c) { return std::static_pointer_cast<ZivaraAppState>(c.state); }

// Makes an owned copy that can be handed to a coroutine as a parameter; an absent argument stays
// absent instead of becoming "".
std::optional<std::string> owned_text(const Call& c, std::size_t i) {
  const auto t = given_text(c, i);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

// The lookup gives a null pointer when there is no such list, which is kept apart from an empty
// list; the caller decides whether the two differ.
std::optional<std::vector<std::string>> text_list(const Call& c, std::size_t i) {
  const auto* list = c.args.get<std::vector<std::string>>(i);
  return list ? std::optional<std::vector<std::string>>(*list) : std::nullopt;
}

template <class T>
Answer json_of(const T& value) {
  return Answer::json(wevi_proto::json::write_text(value));
}
template <class T>
Answer json_or_error(const std::expected<T, std::string>& r) {
  return r ? json_of(*r) : Answer::error(r.error());
}
// Having nothing to report is a normal answer here, so an empty optional becomes null and not an
// error.
template <class T>
Answer json_or_null(const std::optional<T>& v) {
  return v ? json_of(*v) : Answer::null();
}

using StatusResult = std::expected<AgentHostStatusView, std::string>;
using StatusFn = StatusResult (*)(Call&, const SettingsEnv&);

// A body that runs straight through on the runtime (no waits) and answers the host status.
asio::awaitable<Answer> run_status(StatusFn body, Call c, SettingsEnv env) { co_return json_or_error(body(c, env)); }

// The bodies from here on share StatusFn's signature, so one table can hold them. Those that
// cannot fail return a plain status view, which converts to a successful StatusResult.
StatusResult resume_body(Call& c, const SettingsEnv& env) {
  return resume_agent_hosting_inner(state_of(c), env.mesh, env.host_listen_port);
}
// An absent or blank reason is passed on as "manual_emergency_stop".
StatusResult stop_body(Call& c, const SettingsEnv& env) {
  return stop_all_agent_sessions_inner(state_of(c), hosting_reason(given_text(c, 0), kDefaultStopReason), env.mesh);
}
StatusResult disconnect_body(Call& c, const SettingsEnv& env) {
  return disconnect_active_agent_sessions(state_of(c), given_text(c, 0), env);
}
StatusResult status_body(Call& c, const SettingsEnv&) { return state_of(c).agent_host->status_view(); }
StatusResult device_name_body(Call& c, const SettingsEnv& env) {
  return set_local_device_name(state_of(c), given_text(c, 0), env);
}
// Positions 0 to 6 must match the order in which the UI sends the switches. They all have the same
// type, so the compiler would not notice a swap, and exchanging 3 and 4 would turn a file read
// permission into a write permission.
StatusResult terminal_mcp_body(Call& c, const SettingsEnv& env) {
  TerminalAndMcpOptions o;
  o.allow_terminal = maybe_flag(c, 0);
  o.mcp_allowed = maybe_flag(c, 1);
  o.mcp_terminal_exec = maybe_flag(c, 2);
  o.mcp_file_read = maybe_flag(c, 3);
  o.mcp_file_write = maybe_flag(c, 4);
  o.mcp_screen_capture = maybe_flag(c, 5);
  o.mcp_gui_input = maybe_flag(c, 6);
  return set_agent_terminal_and_mcp_options(state_of(c), o, env);
}
StatusResult security_options_body(Call& c, const SettingsEnv&) {
  auto& host = *state_of(c).agent_host;
  host.set_security_options(maybe_flag(c, 0), maybe_flag(c, 1), maybe_flag(c, 2));
  return host.status_view();
}
// The braces fill HostPreferences in its declared order: remember hosting, launch at login, close
// to tray, silent autostart. Reordering the struct's fields would change what each argument means
// without a compile error.
StatusResult preferences_body(Call& c, const SettingsEnv&) {
  return set_agent_host_preferences(state_of(c),
                                    {maybe_flag(c, 0), maybe_flag(c, 1), maybe_flag(c, 2), maybe_flag(c, 3)});
}
StatusResult rotate_token_body(Call& c, const SettingsEnv&) {
  auto& host = *state_of(c).agent_host;
  host.rotate_dynamic_token_now();
  return host.status_view();
}
StatusResult pin_body(Call& c, const SettingsEnv&) {
  auto result = set_agent_security_pin(state_of(c), given_text(c, 0));
  // Wipes the typed PIN in the call's own arguments, whether it was accepted or refused. It has to
  // come after the call above, which still reads the PIN.
  if (std::string* typed = c.args.mutable_text(0)) wevi_zivara::vault::secure_zero(*typed);
  return result;
}
StatusResult approval_body(Call& c, const SettingsEnv&) {
  auto& host = *state_of(c).agent_host;
  // "trust" asks for the controller to be trusted from now on, a separate choice from Allow.
  using Answer = wevi_zivara::server::ApprovalAnswer;
  // Deny is decided first, so a trust flag cannot admit anyone by itself: (false, true) denies,
  // (true, absent) allows once and (true, true) allows and trusts. Answer is the approval type in
  // this function and hides ipc::Answer.
  const Answer answer = !args::flag(c, 1)                  ? Answer::Deny
                        : maybe_flag(c, 2).value_or(false) ? Answer::AllowAndTrust
                                                           : Answer::AllowOnce;
  (void)host.resolve_manual_approval(args::text(c, 0), answer);
  return host.status_view();
}

// The call is taken by value so that it stays in this coroutine's frame until the awaited work is
// done; the other async bodies do the same.
asio::awaitable<Answer> enroll_token_body(Call c) {
  auto create = create_device_enroll_token_inner(shared_of(c), owned_text(c, 0), args::flag(c, 1));
  auto token = co_await std::move(create);
  co_return json_or_error(token);
}

// An absent address list passes through as nullopt, which yields no LAN candidates; the open
// connection and the cloud are still tried.
asio::awaitable<Answer> device_sign_out_body(Call c) {
  auto sign_out = zivara_sign_out_desktop_device(shared_of(c), args::text(c, 0), text_list(c, 1));
  auto done = co_await std::move(sign_out);
  co_return args::sent(done);
}

asio::awaitable<Answer> crash_submit_body(Call c, SettingsEnv env) {
  // Missing optional arguments get defaults here: no list becomes an empty one and no flag becomes
  // false, while the text at position 2 may stay absent.
  auto submit = submit_anonymous_crash_report_inner(shared_of(c), args::text(c, 0),
                                                    text_list(c, 1).value_or(std::vector<std::string>{}),
                                                    owned_text(c, 2), maybe_flag(c, 3).value_or(false), std::move(env));
  auto answer = co_await std::move(submit);
  co_return json_or_error(answer);
}

// Takes its own copy of the environment, so moving the update part out of it does not touch the
// one kept for later calls.
asio::awaitable<Answer> check_update_body(Call c, SettingsEnv env) {
  auto check = check_app_update_inner(shared_of(c), std::move(env.update));
  auto view = co_await std::move(check);
  co_return json_or_error(view);
}

asio::awaitable<Answer> install_update_body(Call c, SettingsEnv env) {
  auto app = std::make_shared<ota_updater::OtaAppHandle>();
  // The handle gives the updater its way to send events to the windows and to ask the application
  // to exit. Both functions are copied from env, whose update part alone is moved on below.
  app->emit = env.emit;
  app->request_exit = env.exit_app;
  auto install = download_and_install_app_update_outer(shared_of(c), std::move(app), std::move(env.update));
  auto done = co_await std::move(install);
  co_return done ? Answer::json(wevi_proto::json::write_text(*done)) : Answer::error(done.error());
}

}  // namespace

// The bodies that need the environment capture their own copy, so the caller's may end after this
// returns. What it points to, such as a desktop given by pointer, is not copied and must live as
// long as the commands.
bool install_settings_commands(ipc::Dispatcher& dispatcher, SettingsEnv env) {
  // To add a command that answers the host status without waiting, write a StatusFn and give it a
  // row here. The table is local, but the loop copies the function pointer into each body, so
  // nothing refers to the table later.
  const struct {
    std::string_view name;
    StatusFn body;
  } status_commands[] = {
      {"resume_agent_hosting", resume_body},
      {"stop_all_agent_sessions", stop_body},
      {"disconnect_active_agent_sessions", disconnect_body},
      {"get_agent_host_status", status_body},
      {"set_local_device_name", device_name_body},
      {"set_agent_terminal_and_mcp_options", terminal_mcp_body},
      {"set_agent_security_options", security_options_body},
      {"set_agent_host_preferences", preferences_body},
      {"rotate_agent_dynamic_token", rotate_token_body},
      {"set_agent_security_pin", pin_body},
      {"resolve_incoming_control_approval", approval_body},
  };
  bool ok = true;
  for (const auto& s : status_commands)
    ok = dispatcher.set_body(
             s.name, ipc::AsyncBody([body = s.body, env](Call c) { return run_status(body, std::move(c), env); })) &&
         ok;
  // These two need nothing from the environment, so the coroutine functions are registered
  // directly, without a capturing lambda.
  ok = dispatcher.set_body("create_device_enroll_token", ipc::AsyncBody(enroll_token_body)) && ok;
  ok = dispatcher.set_body("zivara_sign_out_desktop_device", ipc::AsyncBody(device_sign_out_body)) && ok;
  // Runs without waiting and so is a sync body; with no pending report the UI receives null.
  ok = dispatcher.set_body("get_pending_crash_report", ipc::SyncBody([env](Call& c) {
                             return json_or_null(get_pending_crash_report(state_of(c), env));
                           })) &&
       ok;
  ok = dispatcher.set_body("submit_anonymous_crash_report",
                           ipc::AsyncBody([env](Call c) { return crash_submit_body(std::move(c), env); })) &&
       ok;
  // An absent flag counts as false, and the answer is null whatever the dismissal did.
  ok = dispatcher.set_body("dismiss_pending_crash_report", ipc::SyncBody([env](Call& c) {
                             dismiss_pending_crash_report(state_of(c), args::text(c, 0),
                                                          maybe_flag(c, 1).value_or(false), env);
                             return Answer::null();
                           })) &&
       ok;
  // The first text is required by the call and the second may be absent; the answer is null when
  // recording gives nothing back.
  ok = dispatcher.set_body(
           "record_frontend_fatal_error", ipc::SyncBody([env](Call& c) {
             return json_or_null(record_frontend_fatal_error(state_of(c), args::text(c, 0), given_text(c, 1), env));
           })) &&
       ok;
  ok = dispatcher.set_body("check_app_update",
                           ipc::AsyncBody([env](Call c) { return check_update_body(std::move(c), env); })) &&
       ok;
  ok = dispatcher.set_body("download_and_install_app_update",
                           ipc::AsyncBody([env](Call c) { return install_update_body(std::move(c), env); })) &&
       ok;
  // Called before && as well, so the platform commands are installed even if a name above was
  // refused, and their result still counts.
  ok = install_platform_commands(dispatcher, env) && ok;
  return ok;
}

}  // namespace wevi_zivara_app_lib::commands
