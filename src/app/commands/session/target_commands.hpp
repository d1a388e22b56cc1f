// A connected host's targets: refresh the list, read a target's telemetry and
// display modes, list and launch applications, take a thumbnail, start,
// stop, clone or black out a target, switch a display's resolution and add
// or remove virtual displays. Each looks the host's client up with
// `get_client` first, runs on the asynchronous runtime and waits for the
// host's reply within the client's limit for that request (75 s for a
// launch, 60 s for a target action and then the list).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/session/terminal_commands.hpp"
#include "proto/content/app_entry.hpp"
#include "proto/content/system_telemetry.hpp"
#include "proto/json/decl.hpp"
#include "proto/request/request.hpp"
#include "proto/target/display_modes.hpp"
#include "proto/target/summary.hpp"

namespace wevi_zivara_app_lib::commands {

using TargetList = std::vector<wevi_proto::ZivaraTargetSummary>;

struct ZivaraDisplayModesView {
  std::string target_id;  // the one asked about, whatever the reply names
  wevi_proto::DisplaySize current;
  wevi_proto::DisplaySize original;  // before any change of resolution
  std::vector<wevi_proto::DisplayResolutionOption> modes;
  friend bool operator==(const ZivaraDisplayModesView&, const ZivaraDisplayModesView&) = default;
};
WEVI_JSON_RECORD(ZivaraDisplayModesView);

// The host's list, which also becomes the client's cached one.
CommandResult<TargetList> refresh_host_targets(const ZivaraAppState& state, std::string host_id);
CommandResult<wevi_proto::ZivaraSystemTelemetry> get_zivara_system_telemetry(const ZivaraAppState& state,
                                                                             std::string host_id,
                                                                             std::string target_id);
CommandResult<ZivaraDisplayModesView> list_zivara_display_modes(const ZivaraAppState& state, std::string host_id,
                                                                std::string target_id);

struct LaunchAppArgs {
  std::string host_id;
  std::string target_id;
  std::string package_name;
  bool auto_start = false;
  std::optional<std::string> orientation;
};
// Done when the host answered; its `error` reply (a refused launch,
// "launch_failed") fails with the host's text, as do a failed exchange and
// the time-out.
CommandResult<void> launch_zivara_app(const ZivaraAppState& state, LaunchAppArgs args);

// The request of a target action, `action` compared exactly: "start",
// "stop", "clone" (named `extra` when given, which the others ignore),
// "blackout_on", "blackout_off"; none for any other text.
std::optional<wevi_proto::WrpRpcRequest> target_action_request(std::string_view action, std::string target_id,
                                                               std::optional<std::string> extra);

// `action`, exactly: "start", "stop", "clone" (named `extra` when given),
// "blackout_on", "blackout_off"; else "unsupported target action '<action>'"
// and nothing is sent. Once the host has answered the action, the target list
// is refreshed and returned; the host's `error` reply to the action fails
// with the host's text instead.
CommandResult<TargetList> control_zivara_target(const ZivaraAppState& state, std::string host_id, std::string target_id,
                                                std::string action, std::optional<std::string> extra);

// The host's applications on that target, as the client reads them.
CommandResult<std::vector<wevi_proto::ZivaraAppEntry>> list_zivara_apps(const ZivaraAppState& state,
                                                                        std::string host_id, std::string target_id);

// A PNG data URL of the target at most `max_width` pixels wide (384 when
// not given).
CommandResult<std::string> capture_target_thumbnail(const ZivaraAppState& state, std::string host_id,
                                                    std::string target_id, std::optional<std::uint32_t> max_width);

// The host's text for the size it set ("1280x720"); a size of 0 x 0 asks
// the host to restore that display's own resolution.
CommandResult<std::string> set_zivara_display_resolution(const ZivaraAppState& state, std::string host_id,
                                                         std::string target_id, std::uint32_t width,
                                                         std::uint32_t height);

struct VirtualDisplayArgs {
  std::string host_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint32_t> refresh_rate;  // 60 when not given
  std::optional<bool> hi_dpi;                 // false when not given
  std::optional<std::string> name;
};
// The host's targets after the change, which also become the client's
// cached list; the host's refusal fails with its text.
CommandResult<TargetList> create_zivara_virtual_display(const ZivaraAppState& state, VirtualDisplayArgs args);
CommandResult<TargetList> remove_zivara_virtual_display(const ZivaraAppState& state, std::string host_id,
                                                        std::string target_id);

}  // namespace wevi_zivara_app_lib::commands
