// Calls are made first and awaited after (g++ 12 co_await temporaries).
#include "app/commands/session/target_commands.hpp"

#include "proto/json/record.hpp"
#include "zivara/client/client.hpp"

namespace wevi_zivara_app_lib::commands {

WEVI_JSON_RECORD_IMPL(ZivaraDisplayModesView, "ZivaraDisplayModesView", wevi_proto::json::Positional::No,
                      wevi_proto::json::required("target_id", &ZivaraDisplayModesView::target_id),
                      wevi_proto::json::required("current", &ZivaraDisplayModesView::current),
                      wevi_proto::json::required("original", &ZivaraDisplayModesView::original),
                      wevi_proto::json::required("modes", &ZivaraDisplayModesView::modes))

namespace {

namespace req = wevi_proto::request;
using wevi_proto::WrpRpcRequest;

constexpr std::uint64_t kLaunchSecs = 75;
constexpr std::uint64_t kTargetActionSecs = 60;
constexpr std::uint32_t kThumbnailWidth = 384;
constexpr std::uint32_t kVirtualDisplayHz = 60;

}  // namespace

std::optional<WrpRpcRequest> target_action_request(std::string_view action, std::string target_id,
                                                   std::optional<std::string> extra) {
  if (action == "start") return WrpRpcRequest(req::StartTarget{std::move(target_id)});
  if (action == "stop") return WrpRpcRequest(req::StopTarget{std::move(target_id)});
  if (action == "clone") return WrpRpcRequest(req::CloneTarget{std::move(target_id), std::move(extra)});
  if (action == "blackout_on") return WrpRpcRequest(req::SetBlackoutKeepAwake{std::move(target_id), true});
  if (action == "blackout_off") return WrpRpcRequest(req::SetBlackoutKeepAwake{std::move(target_id), false});
  return std::nullopt;
}

CommandResult<TargetList> refresh_host_targets(const ZivaraAppState& state, std::string host_id) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->refresh_targets();
  co_return co_await std::move(op);
}

CommandResult<wevi_proto::ZivaraSystemTelemetry> get_zivara_system_telemetry(const ZivaraAppState& state,
                                                                             std::string host_id,
                                                                             std::string target_id) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->get_system_telemetry(std::move(target_id));
  co_return co_await std::move(op);
}

CommandResult<ZivaraDisplayModesView> list_zivara_display_modes(const ZivaraAppState& state, std::string host_id,
                                                                std::string target_id) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->list_display_modes(target_id);
  auto modes = co_await std::move(op);
  if (!modes) co_return std::unexpected(std::move(modes.error()));
  co_return ZivaraDisplayModesView{std::move(target_id), modes->current, modes->original, std::move(modes->modes)};
}

CommandResult<void> launch_zivara_app(const ZivaraAppState& state, LaunchAppArgs args) {
  auto client = get_client(state, args.host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  req::LaunchApp launch{std::move(args.target_id), std::move(args.package_name), args.auto_start,
                        std::move(args.orientation)};
  auto call = (*client)->call_rpc(WrpRpcRequest(std::move(launch)), kLaunchSecs);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, std::string>{};
}

CommandResult<TargetList> control_zivara_target(const ZivaraAppState& state, std::string host_id, std::string target_id,
                                                std::string action, std::optional<std::string> extra) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto request = target_action_request(action, std::move(target_id), std::move(extra));
  if (!request) co_return std::unexpected("unsupported target action '" + action + "'");
  auto call = (*client)->call_rpc(std::move(*request), kTargetActionSecs);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto refresh = (*client)->refresh_targets();
  co_return co_await std::move(refresh);
}

CommandResult<std::vector<wevi_proto::ZivaraAppEntry>> list_zivara_apps(const ZivaraAppState& state,
                                                                        std::string host_id, std::string target_id) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->list_apps(std::move(target_id));
  co_return co_await std::move(op);
}

CommandResult<std::string> capture_target_thumbnail(const ZivaraAppState& state, std::string host_id,
                                                    std::string target_id, std::optional<std::uint32_t> max_width) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->capture_thumbnail(std::move(target_id), max_width.value_or(kThumbnailWidth));
  co_return co_await std::move(op);
}

CommandResult<std::string> set_zivara_display_resolution(const ZivaraAppState& state, std::string host_id,
                                                         std::string target_id, std::uint32_t width,
                                                         std::uint32_t height) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->set_display_resolution(std::move(target_id), width, height);
  co_return co_await std::move(op);
}

CommandResult<TargetList> create_zivara_virtual_display(const ZivaraAppState& state, VirtualDisplayArgs args) {
  auto client = get_client(state, args.host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->create_virtual_display(args.width, args.height, args.refresh_rate.value_or(kVirtualDisplayHz),
                                              args.hi_dpi.value_or(false), std::move(args.name));
  co_return co_await std::move(op);
}

CommandResult<TargetList> remove_zivara_virtual_display(const ZivaraAppState& state, std::string host_id,
                                                        std::string target_id) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->remove_virtual_display(std::move(target_id));
  co_return co_await std::move(op);
}

}  // namespace wevi_zivara_app_lib::commands
