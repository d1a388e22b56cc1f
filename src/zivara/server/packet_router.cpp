#include "zivara/server/packet_router.hpp"

#include <algorithm>
#include <cctype>

#include "proto/wire/term_packet.hpp"
#include "zivara/pty/session_manager.hpp"
#include "zivara/tunnel/host_session.hpp"

namespace wevi_zivara::server {

namespace {

using wevi_proto::wire::WrpInputPacket;

std::string_view activity_name(const WrpInputPacket& p, std::span<const std::uint8_t> raw) {
  switch (p.value().index()) {
    case 0:
      return "touch_control";
    case 2:
      return "system_nav";
    case 4:
      return "gamepad_input";
    case 5:
      return raw.size() > 2 && raw[2] != 0 ? "mouse_click" : "mouse_move";
    case 6:
      return "mouse_scroll";
    default:
      return "keyboard_input";  // key, text commit, release all
  }
}

bool contains_paused(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("paused") != std::string::npos;
}

void report_activity(HostSession& s, std::string_view name) {
  auto& a = s.arms;
  const auto now = s.clock->now();
  const bool urgent = name == "keyboard_input" || name == "system_nav" || name == "mouse_click";
  if (!(urgent && name != a.last_activity_kind) && now - a.last_activity_report_at < kActivityReportInterval) return;
  a.last_activity_report_at = now;
  a.last_activity_kind = std::string(name);
  s.backend->on_controller_activity(s.session_id, name, std::nullopt);
}

// Queued without waking the sender: the caller's pass writes it at its end.
void acknowledge(HostSession& s, SenderLink& link, std::uint8_t status, std::uint16_t took) {
  s.arms.input_ack_seq = next_input_ack_seq(s.arms.input_ack_seq);
  link.queue(CtrlPacket{input_ack_packet(s.arms.input_ack_seq, status, took)}, false);
}

void route_input(std::span<const std::uint8_t> raw, HostSession& s, SenderLink& link) {
  auto packet = WrpInputPacket::decode(raw);
  if (!packet) return;
  auto& b = *s.backend;
  std::optional<std::string_view> key;
  if (s.controller_pubkey_hex) key = *s.controller_pubkey_hex;
  if (!s.e2ee_ready() || !b.check_controller_scope(key, "desktop_control")) {
    acknowledge(s, link, 3, 0);
    return;
  }
  std::string target;
  if (s.video.stream_target_id) {
    target = *s.video.stream_target_id;
  } else if (s.arms.input_target_cache) {
    target = *s.arms.input_target_cache;
  } else {
    auto targets = b.list_targets();
    if (targets.empty()) return;
    target = targets.front().id;
    s.arms.input_target_cache = target;
  }
  report_activity(s, activity_name(*packet, raw));
  const auto now = s.clock->now();
  note_picture_refresh(s.video, now);
  const auto start = std::chrono::steady_clock::now();
  auto applied = b.dispatch_input(target, std::move(*packet));
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const auto took = static_cast<std::uint16_t>(std::min<std::int64_t>(us.count() / 100, 0xFFFF));
  b.wake_capture(target, link_stream_fps(s.video, s.link_relayed, s.link_lan));
  const std::uint8_t status = applied ? 1 : (contains_paused(applied.error()) ? 2 : 3);
  acknowledge(s, link, status, applied ? took : 0);
}

constexpr auto kLockStateCacheAge = std::chrono::milliseconds(500);

std::string_view term_identity(const HostSession& s) {
  if (s.video.stream_target_id) return *s.video.stream_target_id;
  if (s.arms.input_target_cache) return *s.arms.input_target_cache;
  return "primary";
}

// Data and signals need the service on and the host unlocked (or the lock
// verified in this session); the lock state is asked at most every 500 ms.
bool terminal_input_allowed(HostSession& s) {
  auto& b = *s.backend;
  if (!b.allows_zivara_terminal()) return false;
  const auto now = s.clock->now();
  auto& cache = s.arms.lock_state_cache;
  if (!cache || now - cache->at >= kLockStateCacheAge) {
    const auto l = b.query_host_lock_state(term_identity(s));
    cache = LockStateCache{now, l.known, l.locked};
  }
  if (!cache->known) return false;
  return !cache->locked || s.arms.terminal_unlocked;
}

// Refused or malformed terminal packets are dropped; output and credit come
// back through the terminal's own events.
void route_terminal(std::span<const std::uint8_t> packet, HostSession& s) {
  namespace wire = wevi_proto::wire;
  auto& b = *s.backend;
  std::optional<std::string_view> key;
  if (s.controller_pubkey_hex) key = *s.controller_pubkey_hex;
  if (!s.e2ee_ready() || !b.check_controller_scope(key, "terminal_exec")) return;
  auto* m = b.pty_manager();
  if (!m) return;
  switch (packet[0]) {
    case 0x21:
      if (auto r = wire::TermResizePacket::decode(packet))
        (void)m->resize_by_term_num(s.session_id, r->term_num, r->cols, r->rows, r->pixel_width, r->pixel_height);
      return;
    case 0x22:
      if (auto a = wire::TermAckPacket::decode(packet))
        m->ack_by_term_num(s.session_id, a->term_num, a->offset, a->window);
      return;
    default:
      break;
  }
  if (!terminal_input_allowed(s)) return;
  if (packet[0] == 0x20) {
    if (auto d = wire::decode_term_data(packet)) {
      std::string_view bytes(reinterpret_cast<const char*>(d->data.data()), d->data.size());
      (void)m->write_by_term_num(s.session_id, d->term_num, bytes);
    }
  } else if (auto sig = wire::TermSignalPacket::decode(packet)) {
    (void)m->signal_by_term_num(s.session_id, sig->term_num, static_cast<std::uint8_t>(sig->code));
  }
}

}  // namespace

std::uint32_t next_input_ack_seq(std::uint32_t seq) { return seq == 0xFFFFFFFFu ? 1 : seq + 1; }

std::vector<std::uint8_t> input_ack_packet(std::uint32_t seq, std::uint8_t status, std::uint16_t took) {
  return {0x09,
          static_cast<std::uint8_t>(seq),
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq >> 16),
          static_cast<std::uint8_t>(seq >> 24),
          status,
          static_cast<std::uint8_t>(took),
          static_cast<std::uint8_t>(took >> 8)};
}

void route_packet(std::span<const std::uint8_t> packet, HostSession& s, VideoPump& pump, SenderLink& link) {
  if (!s.authenticated) return;
  const std::uint8_t op = packet.empty() ? 0 : packet[0];
  if (op == 0x11) {
    if (packet.size() >= 8) pump.on_ack(packet);
    return;
  }
  if (op >= 0x20 && op <= 0x23) return route_terminal(packet, s);
  if (op >= 0x30 && op <= 0x32) {
    // The tunnels check the service, their scope and the controller's scope.
    if (s.e2ee_ready() && s.arms.tunnels) s.arms.tunnels->handle_packet(packet);
    return;
  }
  route_input(packet, s, link);
}

void route_udp_packet(std::span<const std::uint8_t> packet, HostSession& s, VideoPump& pump, SenderLink& link) {
  if (!s.authenticated) return;
  if (!packet.empty() && packet[0] == 0x11) {
    if (packet.size() >= 8) pump.on_ack(packet, true);
    return;
  }
  route_input(packet, s, link);
}

}  // namespace wevi_zivara::server
