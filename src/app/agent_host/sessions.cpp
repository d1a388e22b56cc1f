// The book of controller sessions, giving the desktop back when the last one
// ends, and throwing every controller out at once.
#include "app/agent_host/backend.hpp"
#include "app/desktop_capture/capture.hpp"
#include "app/desktop_host/desktop.hpp"
#include "proto/request/host_rules.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/server/welcome.hpp"

#include <nlohmann/json.hpp>

namespace wevi_zivara_app_lib::agent_host {

namespace uni = wevi_proto::unicode;

void LocalAgentHostBackend::on_controller_connected(std::string_view session_id, std::string_view client_name,
                                                    std::string_view client_platform, std::string_view peer_addr,
                                                    bool relayed) {
  const std::uint64_t now = now_ms();
  ActiveControllerSessionView rec;
  rec.session_id = std::string(session_id);
  // Controller-given texts reach the tray, the audit log and the fixture's
  // lines: no control or direction-override characters, at most 64 characters.
  rec.client_name = sanitize_controller_label(client_name);
  if (rec.client_name.empty()) rec.client_name = std::string(kDefaultControllerName);
  rec.client_platform = sanitize_controller_label(client_platform);
  rec.peer_addr = sanitize_controller_label(peer_addr);
  rec.is_relay = relayed;
  rec.connected_at_ms = now;
  rec.last_activity_kind = "stream_view";
  rec.last_activity_at_ms = now;
  (void)active_controllers_.with([&](std::vector<ActiveControllerSessionView>& book) {
    std::erase_if(book, [&](const auto& r) { return r.session_id == session_id; });
    book.push_back(rec);
  });
  audit("session_connected", session_id,
        "client=" + rec.client_name + " platform=" + rec.client_platform + " peer=" + rec.peer_addr +
            " relay=" + (relayed ? "true" : "false"));
  last_controller_activity_ms_ = now;
  notify_guard_ui_changed();
}

void LocalAgentHostBackend::on_controller_activity(std::string_view session_id, std::string_view kind,
                                                   std::optional<std::string_view> detail) {
  const std::uint64_t now = now_ms();
  std::optional<std::string> d;
  if (detail && !uni::trim_white_space(*detail).empty()) d = std::string(uni::trim_white_space(*detail));
  const bool changed = active_controllers_
                           .with([&](std::vector<ActiveControllerSessionView>& book) {
                             for (auto& r : book) {
                               if (r.session_id != session_id) continue;
                               r.last_activity_at_ms = now;
                               if (r.last_activity_kind == kind && r.last_activity_detail == d) return false;
                               r.last_activity_kind = std::string(kind);
                               r.last_activity_detail = d;
                               return true;
                             }
                             return false;
                           })
                           .value_or(false);
  const std::uint64_t last = last_controller_activity_ms_;
  if (changed || (now > last ? now - last : 0) >= kActivityRefreshMs) {
    last_controller_activity_ms_ = now;
    notify_guard_ui_changed();
  }
}

void LocalAgentHostBackend::on_controller_disconnected(std::string_view session_id) {
  const auto empty = active_controllers_.with([&](std::vector<ActiveControllerSessionView>& book) {
    std::erase_if(book, [&](const auto& r) { return r.session_id == session_id; });
    return book.empty();
  });
  if (empty && *empty) {
    privacy_blackout = false;
    clear_queued_audio();
    if (is_desktop_os()) give_desktop_back(/*stop_capture=*/true, /*clear_frame_stamp=*/false);
  }
  notify_guard_ui_changed();
}

void LocalAgentHostBackend::give_desktop_back(bool stop_capture, bool clear_frame_stamp) {
  release_all_held_desktop_inputs_with_force(true);
  switch_cursor_capture(false);
  (void)desktop().set_privacy_blackout(false);
  desktop().restore_all_display_resolutions();
  if (stop_capture) stop_capture_run();
  if (clear_frame_stamp) last_frame_request_ms_ = 0;
  (void)capture_target_.with([](auto& t) { t.reset(); });
}

void LocalAgentHostBackend::clear_queued_audio() {
  audio_queue_ms_ = 0;
  (void)audio_queue_.with([](auto& q) { q.clear(); });
}

void LocalAgentHostBackend::clear_video_queues() {
  (void)video_state_.with([](auto& q) { q.clear(); });
  (void)video_encoder_slot_.with([](auto& s) { s.reset(); });
  clear_queued_audio();
}

void LocalAgentHostBackend::drop_pending_approvals() {
  std::vector<PendingApprovalSlot> dropped;
  (void)pending_approvals_.with([&](std::vector<PendingApprovalSlot>& slots) { dropped.swap(slots); });
  dropped.clear();  // each waiting session sees its answer channel closed
}

// The steps disconnect-all and the emergency stop share: counters (and the
// pause) before anything is emptied, so a session that checks them meanwhile
// ends; then the book, the waiting approvals and the media queues emptied.
void LocalAgentHostBackend::kick_everyone(std::string_view reason, bool pause) {
  wevi_zivara::server::bump_host_reconnect_epoch();
  ++session_kick_epoch_;
  if (pause) shield_paused = true;
  privacy_blackout = false;
  ++emergency_revoked_count_;
  (void)last_disconnect_reason_.with([&](auto& r) { r = std::string(reason); });
  (void)active_controllers_.with([](auto& book) { book.clear(); });
  drop_pending_approvals();
  clear_video_queues();
}

void LocalAgentHostBackend::disconnect_active_controllers(std::string_view reason) {
  kick_everyone(reason, /*pause=*/false);
  if (is_desktop_os()) give_desktop_back(/*stop_capture=*/false, /*clear_frame_stamp=*/true);
  notify_guard_ui_changed();
}

std::uint64_t LocalAgentHostBackend::session_kick_epoch() { return session_kick_epoch_; }

srv::KickMessage LocalAgentHostBackend::session_kick_message() {
  return {std::string(kKickReasonCode), std::string(kKickMessageText)};
}

srv::HostStatus LocalAgentHostBackend::sign_out_host_account(std::string_view platform) {
  // Only a phone signs another device out; the event names the phone's platform.
  const auto by = wevi_proto::request::host_client_platform(platform);
  if (!wevi_proto::request::may_sign_out_host_account(by))
    return std::unexpected(std::string("仅手机端可远程退出其他设备账号，电脑端不可退出任何账号"));
  auto h = hooks();
  if (!h) return std::unexpected(std::string("host app handle unavailable"));
  if (!h->force_sign_out("signed_out_by_mobile")) return std::unexpected(std::string("host state unavailable"));
  h->emit_ui_event("account-remotely-signed-out", nlohmann::json{{"by", by}}.dump());
  return {};
}

}  // namespace wevi_zivara_app_lib::agent_host
