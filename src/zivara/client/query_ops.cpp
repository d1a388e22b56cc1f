// Host and target queries (targets, telemetry, UI tree, display modes,
// snapshots), the application list, and the host settings that are not
// stream state (clipboard, display size, virtual displays, sign-out).
//
// Calls are made first and awaited after (g++ 12 co_await temporaries).
#include "zivara/client/client.hpp"
#include "zivara/client/op_reply.hpp"

namespace wevi_zivara::client {
namespace {

namespace ev = wevi_proto::event;
namespace req = wevi_proto::request;
using wevi_proto::WrpEvent;
using wevi_proto::WrpRpcRequest;
using Targets = std::vector<wevi_proto::ZivaraTargetSummary>;

constexpr std::uint64_t kAppsSecs = 30;
constexpr std::uint64_t kAppReadySecs = 90;
constexpr std::uint64_t kQuerySecs = 10;
constexpr std::uint64_t kPictureSecs = 8;
constexpr std::uint64_t kModesSecs = 6;
constexpr std::uint64_t kClipboardSecs = 5;
constexpr std::uint64_t kResolutionSecs = 10;
constexpr std::uint64_t kCreateDisplaySecs = 15;
constexpr std::uint64_t kRemoveDisplaySecs = 12;
constexpr std::uint64_t kSignOutSecs = 8;

// Standard base64 with at most two padding characters at its end: the
// text goes into a data URL the web view renders.
bool is_standard_base64(std::string_view s) {
  std::size_t end = s.size();
  for (int pad = 0; pad < 2 && end > 0 && s[end - 1] == '='; ++pad) --end;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = s[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

WrpZivaraClient::Op<std::vector<wevi_proto::ZivaraAppEntry>> WrpZivaraClient::list_apps(std::string target_id) {
  auto call =
      call_rpc(WrpRpcRequest(req::ListApps{std::move(target_id)}), kAppsSecs, CallKinds{{WrpEvent::AppsList}, {}});
  auto reply = co_await std::move(call);
  auto a = accepted_reply<ev::AppsList>(reply, "unexpected response: ");
  if (!a) co_return std::unexpected(std::move(a.error()));
  co_return (*a)->apps;
}

WrpZivaraClient::Op<void> WrpZivaraClient::ensure_app_ready(std::string target_id, std::string package_name,
                                                            std::optional<std::string> orientation) {
  auto call = call_rpc(
      WrpRpcRequest(req::EnsureAppReady{std::move(target_id), std::move(package_name), std::move(orientation)}),
      kAppReadySecs);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, std::string>{};
}

// The reader has already put the list into the target cache.
WrpZivaraClient::Op<Targets> WrpZivaraClient::refresh_targets() {
  auto call = call_rpc(WrpRpcRequest(req::ListTargets{}), kQuerySecs, CallKinds{{WrpEvent::TargetsSnapshot}, {}});
  auto reply = co_await std::move(call);
  auto t = accepted_reply<ev::TargetsSnapshot>(reply, "unexpected response: ");
  if (!t) co_return std::unexpected(std::move(t.error()));
  co_return (*t)->targets;
}

WrpZivaraClient::Op<wevi_proto::ZivaraSystemTelemetry> WrpZivaraClient::get_system_telemetry(std::string target_id) {
  auto call = call_rpc(WrpRpcRequest(req::GetSystemTelemetry{std::move(target_id)}), kQuerySecs,
                       CallKinds{{WrpEvent::SystemTelemetry}, {}});
  auto reply = co_await std::move(call);
  auto t = accepted_reply<ev::SystemTelemetry>(reply, "unexpected telemetry reply: ");
  if (!t) co_return std::unexpected(std::move(t.error()));
  co_return (*t)->telemetry;
}

WrpZivaraClient::Op<ZivaraUiTree> WrpZivaraClient::inspect_ui_tree(std::string target_id, std::uint8_t max_depth,
                                                                   std::uint16_t max_nodes, bool clickable_only,
                                                                   bool mcp_origin) {
  auto call = call_rpc(
      WrpRpcRequest(req::InspectUiTree{std::move(target_id), max_depth, max_nodes, clickable_only, mcp_origin}),
      kPictureSecs, CallKinds{{WrpEvent::UiTreeSnapshot}, {}});
  auto reply = co_await std::move(call);
  auto t = accepted_reply<ev::UiTreeSnapshot>(reply, "unexpected InspectUiTree reply: ");
  if (!t) co_return std::unexpected(std::move(t.error()));
  const auto& u = **t;
  co_return ZivaraUiTree{u.root_window, u.monitor_width, u.monitor_height, u.nodes, u.truncated};
}

WrpZivaraClient::Op<ZivaraDisplayModes> WrpZivaraClient::list_display_modes(std::string target_id) {
  auto call = call_rpc(WrpRpcRequest(req::ListDisplayModes{std::move(target_id)}), kModesSecs,
                       CallKinds{{WrpEvent::DisplayModes}, {}});
  auto reply = co_await std::move(call);
  auto m = accepted_reply<ev::DisplayModes>(reply, "unexpected display modes reply: ");
  if (!m) co_return std::unexpected(std::move(m.error()));
  co_return ZivaraDisplayModes{(*m)->current, (*m)->original, (*m)->modes};
}

WrpZivaraClient::Op<ZivaraSnapshotPng> WrpZivaraClient::capture_snapshot_png_ex(
    std::string target_id, std::uint32_t max_width, std::optional<wevi_proto::CropRect> crop, bool mcp_origin) {
  auto call = call_rpc(WrpRpcRequest(req::CaptureThumbnail{std::move(target_id), max_width, crop, mcp_origin}),
                       kPictureSecs, CallKinds{{WrpEvent::ThumbnailFrame}, {}});
  auto reply = co_await std::move(call);
  auto t = accepted_reply<ev::ThumbnailFrame>(reply, "unexpected CaptureThumbnail reply: ");
  if (!t) co_return std::unexpected(std::move(t.error()));
  frame_store->record_arrival_now();
  const auto& f = **t;
  co_return ZivaraSnapshotPng{f.dhash64,
                              f.png_base64,
                              f.width,
                              f.height,
                              f.source_width != 0 ? f.source_width : f.width,
                              f.source_height != 0 ? f.source_height : f.height,
                              f.frame_seq};
}

WrpZivaraClient::Op<std::string> WrpZivaraClient::capture_thumbnail(std::string target_id, std::uint32_t max_width) {
  auto op = capture_snapshot_png_ex(std::move(target_id), max_width, std::nullopt, false);
  auto snap = co_await std::move(op);
  if (!snap) co_return std::unexpected(std::move(snap.error()));
  if (!is_standard_base64(snap->png_base64))
    co_return std::unexpected(std::string("invalid thumbnail PNG data from host"));
  co_return "data:image/png;base64," + snap->png_base64;
}

WrpZivaraClient::Op<std::string> WrpZivaraClient::get_clipboard(std::string target_id) {
  auto call = call_rpc(WrpRpcRequest(req::GetClipboard{std::move(target_id)}), kClipboardSecs,
                       CallKinds{{WrpEvent::ClipboardData}, {}});
  auto reply = co_await std::move(call);
  auto c = accepted_reply<ev::ClipboardData>(reply, "unexpected GetClipboard reply: ");
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return (*c)->text;
}

WrpZivaraClient::Op<void> WrpZivaraClient::set_clipboard(std::string target_id, std::string text) {
  auto call = call_rpc(WrpRpcRequest(req::SetClipboard{std::move(target_id), std::move(text)}), kClipboardSecs,
                       CallKinds{{WrpEvent::ActionOk}, {}});
  auto reply = co_await std::move(call);
  auto ok = accepted_reply<ev::ActionOk>(reply, "unexpected SetClipboard reply: ");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return std::expected<void, std::string>{};
}

// Our host sends the new target list (numbered) before its action_ok: the
// list is an interim reply that only updates the cache.
WrpZivaraClient::Op<std::string> WrpZivaraClient::set_display_resolution(std::string target_id, std::uint32_t width,
                                                                         std::uint32_t height) {
  auto call = call_rpc(WrpRpcRequest(req::SetDisplayResolution{std::move(target_id), width, height}), kResolutionSecs,
                       CallKinds{{WrpEvent::ActionOk}, {WrpEvent::TargetsSnapshot}});
  auto reply = co_await std::move(call);
  auto ok = accepted_reply<ev::ActionOk>(reply, "unexpected set display resolution reply: ");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return (*ok)->detail;
}

// The reader puts the returned list into the target cache.
WrpZivaraClient::Op<Targets> WrpZivaraClient::create_virtual_display(std::uint32_t width, std::uint32_t height,
                                                                     std::uint32_t refresh_rate, bool hi_dpi,
                                                                     std::optional<std::string> name) {
  auto call = call_rpc(WrpRpcRequest(req::CreateVirtualDisplay{width, height, refresh_rate, hi_dpi, std::move(name)}),
                       kCreateDisplaySecs, CallKinds{{WrpEvent::TargetsSnapshot}, {}});
  auto reply = co_await std::move(call);
  auto t = accepted_reply<ev::TargetsSnapshot>(reply, "unexpected create_virtual_display reply: ");
  if (!t) co_return std::unexpected(std::move(t.error()));
  co_return (*t)->targets;
}

WrpZivaraClient::Op<Targets> WrpZivaraClient::remove_virtual_display(std::string target_id) {
  auto call = call_rpc(WrpRpcRequest(req::RemoveVirtualDisplay{std::move(target_id)}), kRemoveDisplaySecs,
                       CallKinds{{WrpEvent::TargetsSnapshot}, {}});
  auto reply = co_await std::move(call);
  auto t = accepted_reply<ev::TargetsSnapshot>(reply, "unexpected remove_virtual_display reply: ");
  if (!t) co_return std::unexpected(std::move(t.error()));
  co_return (*t)->targets;
}

WrpZivaraClient::Op<void> WrpZivaraClient::sign_out_host_account() {
  auto call = call_rpc(WrpRpcRequest(req::SignOutHostAccount{}), kSignOutSecs, CallKinds{{WrpEvent::ActionOk}, {}});
  auto reply = co_await std::move(call);
  auto ok = accepted_reply<ev::ActionOk>(reply, "unexpected signout reply: ");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace wevi_zivara::client
