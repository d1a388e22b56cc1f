// Device requests: clipboard, thumbnail, UI tree, key combos, cursor,
// sign-out, display modes and virtual displays, telemetry.
#include <fmt/format.h>

#include "proto/request/host_rules.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/server/arms.hpp"
#include "zivara/server/arms_common.hpp"
#include "zivara/server/thumbnail.hpp"

namespace wevi_zivara::server {

namespace {

using namespace wevi_proto::request;
namespace ev = wevi_proto::event;

void remember_clipboard(HostSession& s, const std::string& text) {
  std::lock_guard lock(s.arms.clipboard->mutex);
  s.arms.clipboard->last = text;
}

RpcOutcome action(std::string name, std::string detail) {
  return one_reply(ev::ActionOk{std::move(name), std::move(detail)});
}

// A job's outcome: the backend's value, or the reply for its failure.
template <class T>
std::optional<RpcOutcome> job_failure(const std::expected<HostResult<T>, std::string>& r, std::string_view code) {
  if (!r) return error_reply("internal", r.error());
  if (!*r) return error_reply(std::string(code), r->error());
  return std::nullopt;
}

asio::awaitable<RpcOutcome> thumbnail(const CaptureThumbnail& r, HostSession& s) {
  auto& b = *s.backend;
  if (auto denied = b.check_mcp_permission(r.mcp_origin, "screen_capture"); !denied)
    co_return error_reply("MCP_SCOPE_DENIED", denied.error());
  s.arms.input_target_cache = r.target_id;
  if (r.mcp_origin) b.on_controller_activity(s.session_id, "mcp_screen_capture", r.target_id);
  const auto bound = thumbnail_width(r.max_width);
  auto res_job = run_job([backend = s.backend, t = r.target_id, bound, crop = r.crop] {
    return capture_thumbnail_frame(*backend, t, bound, crop);
  });
  auto res = co_await std::move(res_job);
  if (!res) co_return error_reply("internal", res.error());
  if (!*res) co_return error_reply("thumbnail_unavailable", res->error());
  co_return one_reply(std::move(**res));
}

asio::awaitable<RpcOutcome> ui_tree(const InspectUiTree& r, HostSession& s) {
  auto& b = *s.backend;
  if (auto denied = b.check_mcp_permission(r.mcp_origin, "screen_capture"); !denied)
    co_return error_reply("MCP_SCOPE_DENIED", denied.error());
  s.arms.input_target_cache = r.target_id;
  b.on_controller_activity(s.session_id, "mcp_ui_tree", r.target_id);
  const auto limits = ui_tree_limits(r.max_depth, r.max_nodes);
  auto res_job = run_job([backend = s.backend, t = r.target_id, c = r.clickable_only, limits] {
    return backend->inspect_ui_tree(t, c, limits.nodes, limits.depth);
  });
  auto res = co_await std::move(res_job);
  if (auto f = job_failure(res, "CAPABILITY_UNSUPPORTED")) co_return std::move(*f);
  auto& tree = **res;
  co_return one_reply(ev::UiTreeSnapshot{r.target_id, std::move(tree.root_window), tree.monitor_width,
                                         tree.monitor_height, std::move(tree.nodes), tree.truncated});
}

RpcOutcome cursor_capture(const SetCursorCapture& r, HostSession& s) {
  auto& b = *s.backend;
  b.set_cursor_capture(r.target_id, r.capture_cursor);
  s.video.last_cursor.reset();
  note_picture_refresh(s.video, s.clock->now());
  s.video.qos.keyframe_pending() = true;
  b.wake_capture(r.target_id, s.video.requested_fps);
  b.request_h264_keyframe(r.target_id);
  if (auto* n = b.frame_notify()) n->publish();
  return action("set_cursor_capture", r.capture_cursor ? "true" : "false");
}

asio::awaitable<RpcOutcome> display_resolution(const SetDisplayResolution& r, HostSession& s) {
  const bool restore = r.width == 0 || r.height == 0;
  s.backend->on_controller_activity(s.session_id, "display_resolution",
                                    restore ? std::string("restore_native") : fmt::format("{}x{}", r.width, r.height));
  auto res_job =
      run_job([backend = s.backend, r] { return backend->set_display_resolution(r.target_id, r.width, r.height); });
  auto res = co_await std::move(res_job);
  if (auto f = job_failure(res, "set_display_resolution_failed")) co_return std::move(*f);
  const auto applied = **res;
  const auto m = std::min(applied.width, applied.height);
  if (!restore && m >= 480) {
    s.video.qos.apply_quality_preset(2, true, m, false, 0);
  } else {
    s.video.qos.apply_quality_preset(0, false, 0, false, 0);
  }
  s.backend->request_h264_keyframe(r.target_id);
  RpcOutcome o;
  o.replies.emplace_back(ev::TargetsSnapshot{s.backend->list_targets()});
  o.replies.emplace_back(ev::ActionOk{"set_display_resolution", fmt::format("{}x{}", applied.width, applied.height)});
  co_return o;
}

asio::awaitable<RpcOutcome> virtual_display(const CreateVirtualDisplay& r, HostSession& s) {
  s.backend->on_controller_activity(s.session_id, "display_resolution",
                                    fmt::format("create_virtual_{}x{}", r.width, r.height));
  auto res_job = run_job([backend = s.backend, r] {
    return backend->create_virtual_display(r.width, r.height, r.refresh_rate, r.hi_dpi, r.name);
  });
  auto res = co_await std::move(res_job);
  if (auto f = job_failure(res, "create_virtual_display_failed")) co_return std::move(*f);
  co_return one_reply(ev::TargetsSnapshot{s.backend->list_targets()});
}

asio::awaitable<RpcOutcome> remove_display(const RemoveVirtualDisplay& r, HostSession& s) {
  s.backend->on_controller_activity(s.session_id, "display_resolution", "remove_virtual");
  auto res_job = run_job([backend = s.backend, t = r.target_id]() -> HostResult<bool> {
    auto st = backend->remove_virtual_display(t);
    if (!st) return std::unexpected(st.error());
    return true;
  });
  auto res = co_await std::move(res_job);
  if (auto f = job_failure(res, "remove_virtual_display_failed")) co_return std::move(*f);
  co_return one_reply(ev::TargetsSnapshot{s.backend->list_targets()});
}

}  // namespace

ArmResult handle_device_rpc(const wevi_proto::WrpRpcRequest& req, HostSession& s) {
  auto& b = *s.backend;
  if (auto* r = req.get<SetBlackoutKeepAwake>()) {
    if (r->enabled) b.on_controller_activity(s.session_id, "privacy_blackout", std::nullopt);
    if (auto st = b.set_blackout_keepawake(r->target_id, r->enabled); !st)
      co_return error_reply("blackout_failed", st.error());
    co_return action("set_blackout_keepawake", fmt::format("enabled={}", r->enabled));
  }
  if (auto* r = req.get<GetClipboard>()) {
    b.on_controller_activity(s.session_id, "clipboard_sync", std::nullopt);
    auto text = b.get_clipboard(r->target_id);
    if (!text) co_return error_reply("clipboard_get_failed", text.error());
    co_return one_reply(ev::ClipboardData{r->target_id, std::move(*text)});
  }
  if (auto* r = req.get<SetClipboard>()) {
    b.on_controller_activity(s.session_id, "clipboard_sync", std::nullopt);
    // Remembered first, so the automatic watch does not send it back.
    remember_clipboard(s, r->text);
    if (auto st = b.set_clipboard(r->target_id, r->text); !st)
      co_return error_reply("clipboard_set_failed", st.error());
    co_return action("set_clipboard", fmt::format("len={}", r->text.size()));
  }
  if (auto* r = req.get<SetAutoClipboard>()) {
    s.arms.auto_clipboard = r->enabled;
    if (r->enabled && s.video.stream_target_id) {
      if (auto text = b.get_clipboard(*s.video.stream_target_id)) remember_clipboard(s, *text);
    }
    co_return action("set_auto_clipboard", r->enabled ? "enabled" : "disabled");
  }
  if (auto* r = req.get<CaptureThumbnail>()) co_return co_await thumbnail(*r, s);
  if (auto* r = req.get<InspectUiTree>()) co_return co_await ui_tree(*r, s);
  if (auto* r = req.get<SendKeyCombo>()) {
    b.on_controller_activity(s.session_id, "shortcut_combo", r->combo);
    auto res_job = run_job([backend = s.backend, r = *r] { return backend->send_key_combo(r.target_id, r.combo); });
    auto res = co_await std::move(res_job);
    if (auto f = job_failure(res, "key_combo_failed")) co_return std::move(*f);
    co_return action("send_key_combo", std::move(**res));
  }
  if (auto* r = req.get<SetCursorCapture>()) co_return cursor_capture(*r, s);
  if (req.get<SignOutHostAccount>()) {
    if (!may_sign_out_host_account(s.client_platform))
      co_return error_reply("desktop_signout_forbidden", "仅手机端可退出电脑端账号，电脑端不可退出任何账号");
    if (auto st = b.sign_out_host_account(s.client_platform); !st) co_return error_reply("signout_failed", st.error());
    co_return action("sign_out_host_account", "signed_out");
  }
  if (auto* r = req.get<ListDisplayModes>()) {
    auto res_job = run_job([backend = s.backend, t = r->target_id] { return backend->list_display_modes(t); });
    auto res = co_await std::move(res_job);
    if (auto f = job_failure(res, "display_modes_failed")) co_return std::move(*f);
    auto& m = **res;
    auto size = [](const std::optional<wevi_proto::DisplayResolutionOption>& o) {
      return o ? wevi_proto::DisplaySize{o->width, o->height} : wevi_proto::DisplaySize{};
    };
    co_return one_reply(ev::DisplayModes{r->target_id, size(m.current), size(m.original), std::move(m.modes)});
  }
  if (auto* r = req.get<SetDisplayResolution>()) co_return co_await display_resolution(*r, s);
  if (auto* r = req.get<CreateVirtualDisplay>()) co_return co_await virtual_display(*r, s);
  if (auto* r = req.get<RemoveVirtualDisplay>()) co_return co_await remove_display(*r, s);
  if (auto* r = req.get<GetSystemTelemetry>()) {
    auto t = b.system_telemetry(r->target_id);
    if (!t) co_return error_reply("telemetry_unavailable", "telemetry unavailable");
    co_return one_reply(ev::SystemTelemetry{r->target_id, std::move(*t)});
  }
  co_return std::nullopt;
}

}  // namespace wevi_zivara::server
