#include "app/commands/adapters.hpp"

#include <algorithm>
#include <cctype>

#include "app/commands/call_args.hpp"
#include "app/commands/connection_commands.hpp"
#include "app/commands/session_commands.hpp"
#include "app/commands/settings_commands.hpp"
#include "app/ota_updater/hot_ui_store.hpp"
#include "app/state/ui_preferences.hpp"
#include "proto/diag/diag.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/pending_auth.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/trust_stores/security_audit.hpp"
#include "zivara/vault_stores/mcp_audit_tail.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using ipc::Answer;
using ipc::Call;

using args::flag;
using args::given_text;
using args::maybe_flag;
using args::maybe_number;
using args::number;
using args::sent;
using args::state_of;
using args::text;

template <class T>
Answer json(const T& v) {
  return Answer::json(wevi_proto::json::write_text(v));
}

// ERROR for "err", "error", "fatal"; WARN for "warn", "warning"; else INFO.
wevi_proto::diag::DiagLevel level_of(std::string_view word) {
  std::string w(wevi_proto::unicode::trim_white_space(word));
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (w == "err" || w == "error" || w == "fatal") return wevi_proto::diag::DiagLevel::Error;
  if (w == "warn" || w == "warning") return wevi_proto::diag::DiagLevel::Warn;
  return wevi_proto::diag::DiagLevel::Info;
}

struct Entry {
  std::string_view name;
  ipc::SyncBody body;
};

std::vector<Entry> session_adapters(const AdapterEnv& env) {
  return {
      {"send_zivara_pointer",
       [](Call& c) {
         return sent(send_zivara_pointer(text(c, 0), flag(c, 1), number<std::uint8_t>(c, 2), number<std::int32_t>(c, 3),
                                         number<std::int32_t>(c, 4), state_of(c)));
       }},
      {"send_zivara_wheel",
       [](Call& c) {
         return sent(send_zivara_wheel(text(c, 0), flag(c, 1), number<float>(c, 2), number<float>(c, 3), state_of(c)));
       }},
      {"send_zivara_hid_key",
       [](Call& c) {
         return sent(send_zivara_hid_key(text(c, 0), number<std::uint16_t>(c, 1), flag(c, 2),
                                         maybe_number<std::uint8_t>(c, 3), maybe_number<std::uint8_t>(c, 4),
                                         state_of(c)));
       }},
      {"send_zivara_video_ack",
       [](Call& c) {
         return sent(send_zivara_video_ack(text(c, 0), number<std::uint32_t>(c, 1), number<std::uint16_t>(c, 2),
                                           number<std::uint32_t>(c, 3), number<std::uint16_t>(c, 4), state_of(c)));
       }},
      {"send_zivara_gamepad",
       [](Call& c) {
         return sent(send_zivara_gamepad(text(c, 0), number<std::uint32_t>(c, 1), number<std::int16_t>(c, 2),
                                         number<std::int16_t>(c, 3), number<std::int16_t>(c, 4),
                                         number<std::int16_t>(c, 5), number<std::uint16_t>(c, 6),
                                         number<std::uint16_t>(c, 7), state_of(c)));
       }},
      {"send_zivara_multitouch",
       [](Call& c) {
         return sent(send_zivara_multitouch(text(c, 0), *c.args.get<std::vector<wevi_proto::wire::TouchSlotCommand>>(1),
                                            flag(c, 2), state_of(c)));
       }},
      {"send_zivara_nav", [](Call& c) { return sent(send_zivara_nav(text(c, 0), text(c, 1), state_of(c))); }},
      {"send_zivara_domain_event",
       [](Call& c) {
         return sent(send_zivara_domain_event(text(c, 0), text(c, 1),
                                              *c.args.get<wevi_core::input::InputDomainEvent>(2), state_of(c)));
       }},
      {"stage_local_package_chunk",
       [](Call& c) {
         auto path = stage_local_package_chunk(text(c, 0), text(c, 1), *c.args.get<std::vector<std::uint8_t>>(2),
                                               flag(c, 3), state_of(c));
         return path ? json(*path) : Answer::error(std::move(path.error()));
       }},
      {"resize_zivara_terminal",
       [](Call& c) {
         return sent(resize_zivara_terminal(text(c, 0), number<std::uint16_t>(c, 1), number<std::uint16_t>(c, 2),
                                            number<std::uint16_t>(c, 3), maybe_number<std::uint16_t>(c, 4),
                                            maybe_number<std::uint16_t>(c, 5), state_of(c)));
       }},
      {"signal_zivara_terminal",
       [](Call& c) {
         return sent(signal_zivara_terminal(text(c, 0), number<std::uint16_t>(c, 1), text(c, 2), state_of(c)));
       }},
      {"write_zivara_terminal",
       [](Call& c) {
         return sent(write_zivara_terminal(text(c, 0), number<std::uint16_t>(c, 1), given_text(c, 2), given_text(c, 3),
                                           state_of(c)));
       }},
      {"poll_zivara_terminal_output",
       [](Call& c) {
         auto view = poll_zivara_terminal_output(text(c, 0), number<std::uint16_t>(c, 1), state_of(c));
         return view ? json(*view) : Answer::error(std::move(view.error()));
       }},
      {"poll_zivara_frame",
       [](Call& c) { return Answer::raw(poll_zivara_frame(text(c, 0), number<std::uint32_t>(c, 1), state_of(c))); }},
      {"send_zivara_text", [](Call& c) { return sent(send_zivara_text(text(c, 0), text(c, 1), state_of(c))); }},
      {"request_zivara_keyframe", [](Call& c) { return sent(request_zivara_keyframe(text(c, 0), state_of(c))); }},
      {"take_pending_package_paths", [](Call& c) { return json(take_pending_package_paths(state_of(c))); }},
      {"get_zivara_frame_ws_port",
       [ex = env.runtime](Call& c) { return Answer::json(std::to_string(ensure_frame_ws_server(state_of(c), ex))); }},
      {"issue_zivara_frame_ws_ticket",
       [ex = env.runtime](Call& c) {
         return Answer::json(frame_ws_ticket_json(issue_zivara_frame_ws_ticket(text(c, 0), state_of(c), ex)));
       }},
      {"list_builtin_keymap_presets", [](Call&) { return json(list_builtin_keymap_presets()); }},
      {"get_builtin_keymap_profile",
       [](Call& c) {
         auto profile = get_builtin_keymap_profile(text(c, 0), text(c, 1));
         return profile ? json(*profile) : Answer::error(std::move(profile.error()));
       }},
  };
}

std::vector<Entry> settings_adapters(const AdapterEnv& env) {
  return {
      {"get_mcp_audit_recent",
       [](Call& c) {
         const auto lines = wevi_zivara::vault::read_mcp_audit_tail(state_of(c).data_dir,
                                                                    mcp_audit_limit(maybe_number<std::uint64_t>(c, 0)));
         return Answer::json(wevi_proto::json::dump_value(nlohmann::json(lines)));
       }},
      {"list_security_audit_logs",
       [](Call& c) {
         return json(wevi_zivara::e2ee::read_recent_security_audit_records(
             state_of(c).agent_host->state_dir(), security_audit_limit(maybe_number<std::uint64_t>(c, 0))));
       }},
      {"get_diagnostic_log_snapshot",
       [](Call& c) {
         return json(wevi_proto::diag::get_diagnostic_log_snapshot(
             diagnostic_log_lines(maybe_number<std::uint64_t>(c, 0)), maybe_flag(c, 1).value_or(false), true));
       }},
      {"clear_diagnostic_logs",
       [](Call&) {
         wevi_proto::diag::clear_diagnostic_logs();
         return Answer::null();
       }},
      {"record_diagnostic_event",
       [](Call& c) {
         wevi_proto::diag::record_diag(level_of(text(c, 0)), text(c, 1), text(c, 2));
         return Answer::null();
       }},
      {"set_mcp_gateway_enabled",
       [status = env.gateway_status](Call& c) {
         set_mcp_gateway_switch(state_of(c), flag(c, 0));
         return status ? status(state_of(c)) : Answer::null();
       }},
      {"get_ui_preferences", [](Call& c) { return json(load_ui_preferences(state_of(c).data_dir)); }},
      {"sync_ui_preferences",
       [emit = env.emit](Call& c) {
         const UiPreferencesView prefs = save_ui_preferences(state_of(c).data_dir, given_text(c, 0), given_text(c, 1),
                                                             maybe_flag(c, 2), given_text(c, 3), maybe_flag(c, 4));
         const std::string payload = ui_preferences_json_text(prefs);
         if (emit) emit("wevi-ui-preferences-updated", payload);
         return Answer::json(payload);
       }},
      {"get_mcp_control_states",
       [](Call& c) {
         auto engine = state_of(c).mcp_engine.with([](auto& e) { return e; });
         std::vector<nlohmann::json> rows;
         if (engine && *engine) rows = (*engine)->ui_list_control_states();
         return Answer::json(wevi_proto::json::dump_value(nlohmann::json(rows)));
       }},
      {"take_pending_launch_uri",
       [](Call& c) {
         auto link = take_pending_launch_uri(state_of(c));
         return link ? json(*link) : Answer::null();
       }},
      {"list_trusted_controllers", [](Call& c) { return json(list_trusted_controllers(state_of(c))); }},
      {"revoke_trusted_controller", [](Call& c) { return json(revoke_trusted_controller(state_of(c), text(c, 0))); }},
      {"clear_trusted_controllers",
       [](Call& c) { return Answer::json(std::to_string(state_of(c).agent_host->clear_trusted_controllers())); }},
      // Only mobile builds implement these: the arguments are decoded, then dropped.
      {"trigger_mobile_haptic", [](Call&) { return Answer::null(); }},
      {"check_mobile_biometric", [](Call&) { return Answer::json("false"); }},
      {"open_mobile_permission_wizard", [](Call&) { return Answer::json(std::string(kMobileWizardAnswer)); }},
      {"enter_android_pip_mode", [](Call&) { return Answer::json(std::string(kAndroidPipAnswer)); }},
      {"set_mobile_keep_screen_awake", [](Call&) { return Answer::null(); }},
      {"set_android_auto_pip_state", [](Call&) { return Answer::json("false"); }},
      {"set_mobile_system_bar_theme", [](Call&) { return Answer::null(); }},
  };
}

std::vector<Entry> connection_adapters() {
  return {
      {"reset_host_trust", [](Call& c) { return sent(reset_host_trust(text(c, 0), state_of(c))); }},
      {"cancel_pending_connect_auth",
       [](Call& c) {
         (void)wevi_zivara::client::cancel_pending_auth(given_text(c, 0), given_text(c, 1));
         return Answer::null();
       }},
      {"add_self_hosted_relay",
       [](Call& c) {
         auto relays = add_self_hosted_relay(text(c, 0), text(c, 1), given_text(c, 2), given_text(c, 3), state_of(c));
         return relays ? json(*relays) : Answer::error(std::move(relays.error()));
       }},
      {"remove_self_hosted_relay",
       [](Call& c) {
         auto relays = remove_self_hosted_relay(text(c, 0), state_of(c));
         return relays ? json(*relays) : Answer::error(std::move(relays.error()));
       }},
      {"list_self_hosted_relays", [](Call& c) { return json(list_self_hosted_relays(state_of(c))); }},
      {"get_dynamic_network_profile", [](Call&) { return json(wevi_zivara::net_profile::active_network_profile()); }},
      {"get_build_flavor_info", [](Call&) { return json(get_build_flavor_info()); }},
      // The hot UI bundle's boot cycle.
      {"get_hot_ui_boot_descriptor",
       [](Call& c) { return json(ota_updater::get_hot_ui_boot_descriptor_inner(state_of(c).data_dir)); }},
      {"report_hot_ui_boot_failure",
       [](Call& c) {
         ota_updater::report_hot_ui_boot_failure_inner(state_of(c).data_dir, text(c, 0), text(c, 1));
         return Answer::null();
       }},
      {"confirm_hot_ui_healthy",
       [](Call& c) {
         ota_updater::confirm_hot_ui_healthy_inner(state_of(c).data_dir, text(c, 0));
         return Answer::null();
       }},
  };
}

}  // namespace

bool install_state_adapters(ipc::Dispatcher& dispatcher, AdapterEnv env) {
  bool all = true;
  for (auto* group : {+[](const AdapterEnv& e) { return session_adapters(e); },
                      +[](const AdapterEnv& e) { return settings_adapters(e); },
                      +[](const AdapterEnv&) { return connection_adapters(); }})
    for (auto& entry : group(env)) all = dispatcher.set_body(entry.name, std::move(entry.body)) && all;
  return all;
}

}  // namespace wevi_zivara_app_lib::commands
