// Hosting this computer: the host listener, the LAN discovery responder, the
// emergency stop, and the housekeeping round that gives idle resources back.
#include <stdexcept>

#include <asio/ip/address_v4.hpp>

#include "app/agent_host/backend.hpp"
#include "app/desktop_capture/capture.hpp"
#include "app/desktop_host/desktop.hpp"
#include "proto/cloud_util/digest.hpp"
#include "zivara/discovery/responder.hpp"
#include "zivara/pty/session_manager.hpp"
#include "zivara/server/listener.hpp"
#include "zivara/server/welcome.hpp"

namespace wevi_zivara_app_lib::agent_host {

wevi_proto::LanDiscoveryBeacon LocalAgentHostBackend::build_beacon(std::uint16_t port) {
  const std::string name = current_host_name();
  const auto bound = bound_account_user_id();
  wevi_proto::LanBeaconHostState host;
  host.host_id = host_id_;
  host.custom_host_name = name;
  host.detected_host_name = name;
  host.platform = host_os_;
  host.bound_wrp_port = port;
  host.dynamic_token_enabled = dynamic_token_enabled;
  host.target_count = list_targets().size();
  host.stopped = shield_paused;
  if (bound) host.account_user_id = *bound;
  // Only whether a PIN is set matters here; the PIN itself stays in its slot.
  host.static_pin = has_static_pin() ? "set" : "";
  return wevi_proto::build_lan_discovery_beacon(host);
}

std::uint16_t LocalAgentHostBackend::start_lan_listener(std::uint16_t port) {
  const bool running = listener_stop_.with([](const auto& s) { return s.has_value(); }).value_or(false);
  const std::uint16_t current = wrp_port;
  if (port != 0 && !shield_paused && running && current != 0 && current >= port &&
      current <= std::min<std::uint32_t>(port + 3u, 65535u))
    return current;
  stop_lan_listener();
  auto [tx, rx] = wevi_zivara::rt::make_watch(false);
  std::shared_ptr<LocalAgentHostBackend> self = shared_from_this();
  wevi_zivara::server::ListenerOptions lo;
  lo.port_mapper = options_.port_mapper;
  lo.clock = clock_;
  std::uint16_t bound = 0;
  auto try_bind = [&](std::uint32_t p) {
    auto r = wevi_zivara::server::spawn_wrp_host_server("0.0.0.0:" + std::to_string(p), self, rx, lo);
    if (r && *r != 0) bound = *r;
  };
  if (port != 0)
    for (std::uint32_t i = 0; i < 4 && bound == 0; ++i) try_bind(std::min<std::uint32_t>(port + i, 65535u));
  if (bound == 0) try_bind(0);
  if (bound != 0 && options_.lan_discovery) {
    std::weak_ptr<LocalAgentHostBackend> weak = self;
    wevi_zivara::discovery::ResponderOptions ro;
    ro.broadcast = asio::ip::address_v4(options_.discovery_broadcast);
    responder_->start(
        options_.discovery_port,
        [weak, bound]() -> wevi_proto::LanDiscoveryBeacon {
          auto b = weak.lock();
          if (!b) throw std::runtime_error("host gone");
          return b->build_beacon(bound);
        },
        ro);
  }
  (void)listener_stop_.with([&](auto& s) { s.emplace(std::move(tx)); });
  wrp_port = bound;
  shield_paused = false;
  start_housekeeping();
  return bound;
}

void LocalAgentHostBackend::stop_lan_listener() {
  std::optional<wevi_zivara::rt::WatchSender<bool>> stop;
  (void)listener_stop_.with([&](auto& s) { stop.swap(s); });
  if (stop) stop->send(true);
  stop.reset();
  responder_->stop();
  wrp_port = 0;
  if (is_desktop_os()) {
    switch_cursor_capture(false);
    (void)desktop().set_privacy_blackout(false);
  }
}

void LocalAgentHostBackend::emergency_stop(std::string_view reason) {
  // Counters and the pause first: a session checking them meanwhile ends and
  // a new controller is refused before the listener itself stops.
  kick_everyone(reason, /*pause=*/true);
  if (pty_manager_) pty_manager_->close_all_terminals(true);
  if (is_desktop_os()) give_desktop_back(/*stop_capture=*/true, /*clear_frame_stamp=*/true);
  stop_lan_listener();
  notify_guard_ui_changed();
}

// ---------------------------------------------------------------- housekeeping

void LocalAgentHostBackend::housekeeping_round() {
  const std::uint64_t now = now_ms();
  auto elapsed = [now](std::uint64_t t) { return now > t ? now - t : 0; };
  const std::uint64_t frame = last_frame_request_ms_;
  if (frame != 0 && elapsed(frame) > kIdleCaptureStopMs) {
    stop_capture_run();
    last_frame_request_ms_ = 0;
  }
  const std::uint64_t input = last_input_ms_;
  if (input != 0 && elapsed(input) > kIdleInputReleaseMs) release_all_held_desktop_inputs_with_force(false);
  ++housekeeping_rounds_;
}

}  // namespace wevi_zivara_app_lib::agent_host
