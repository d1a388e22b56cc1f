#include "proto/event/terminal_events.hpp"

#include "proto/event/debug_forms.hpp"
#include "proto/json/record.hpp"

namespace wevi_proto::event {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(TerminalEnvironment, "TerminalEnvironment", Positional::No,
                      required("target_id", &TerminalEnvironment::target_id),
                      required("ready", &TerminalEnvironment::ready),
                      required("mux_backend", &TerminalEnvironment::mux_backend),
                      optional("mux_version", &TerminalEnvironment::mux_version, Emit::OmitIfAbsent),
                      required("available_shells", &TerminalEnvironment::available_shells),
                      required("default_shell", &TerminalEnvironment::default_shell),
                      required("user_logged_in", &TerminalEnvironment::user_logged_in),
                      required("screen_locked", &TerminalEnvironment::screen_locked),
                      required("access_verified", &TerminalEnvironment::access_verified),
                      required("supports_local_co_view", &TerminalEnvironment::supports_local_co_view),
                      required("os_platform", &TerminalEnvironment::os_platform),
                      optional("hint", &TerminalEnvironment::hint, Emit::OmitIfAbsent))

WEVI_JSON_RECORD_IMPL(TerminalAccessResult, "TerminalAccessResult", Positional::No,
                      required("target_id", &TerminalAccessResult::target_id),
                      required("verified", &TerminalAccessResult::verified),
                      required("attempts_used", &TerminalAccessResult::attempts_used),
                      required("max_attempts", &TerminalAccessResult::max_attempts),
                      required("message", &TerminalAccessResult::message))

WEVI_JSON_RECORD_IMPL(TerminalAttached, "TerminalAttached", Positional::No,
                      required("target_id", &TerminalAttached::target_id),
                      required("summary", &TerminalAttached::summary),
                      required("term_num", &TerminalAttached::term_num),
                      required("hydrate_mode", &TerminalAttached::hydrate_mode),
                      debug_as(required("payload_base64", &TerminalAttached::payload_base64), debug_payload))

WEVI_JSON_RECORD_IMPL(TerminalsSnapshot, "TerminalsSnapshot", Positional::No,
                      required("target_id", &TerminalsSnapshot::target_id),
                      required("sessions", &TerminalsSnapshot::sessions))

WEVI_JSON_RECORD_IMPL(TerminalExited, "TerminalExited", Positional::No,
                      required("target_id", &TerminalExited::target_id), required("term_id", &TerminalExited::term_id),
                      required("term_num", &TerminalExited::term_num),
                      optional("exit_code", &TerminalExited::exit_code, Emit::OmitIfAbsent),
                      required("reason", &TerminalExited::reason))

WEVI_JSON_RECORD_IMPL(ExecCommandResult, "ExecCommandResult", Positional::No,
                      required("req_tag", &ExecCommandResult::req_tag),
                      optional("exit_code", &ExecCommandResult::exit_code, Emit::OmitIfAbsent),
                      required("timed_out", &ExecCommandResult::timed_out),
                      required("stdout", &ExecCommandResult::stdout_text),
                      required("stderr", &ExecCommandResult::stderr_text),
                      required("truncated", &ExecCommandResult::truncated),
                      required("duration_ms", &ExecCommandResult::duration_ms))

}  // namespace wevi_proto::event
