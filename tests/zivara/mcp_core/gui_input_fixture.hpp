// What the GUI input tests share: a real client of our host session server over the
// host tests' fake backend (which records every input packet), a desktop and a touch
// target, the engine in operate mode, snapshot records put straight into its store.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "snapshot_records.hpp"
#include "support/temp_files.hpp"
#include "test_host.hpp"
#include "zivara/client/client_fixture.hpp"
#include "zivara/mcp_core/pointer_input.hpp"
#include "zivara/mcp_core/snapshot_store.hpp"

namespace wevi_test::mcp_core {

inline wevi_proto::ZivaraTargetSummary gui_target(std::string id, bool touch) {
  auto t = wevi_test::client::target(std::move(id));
  t.resolution = {1920, 1080};
  t.capabilities.mcp = wevi_proto::McpTargetCapabilities{};
  t.capabilities.mcp->mcp_allowed = true;
  t.capabilities.mcp->allow_gui_input = true;
  t.capabilities.mcp->allow_screen_capture = true;
  if (touch) {
    t.capabilities.input.multitouch_slots = 5;
  } else {
    t.capabilities.desktop = wevi_proto::DesktopTargetCapabilities{};
  }
  return t;
}

inline wevi_proto::wire::WrpInputPacket ptr_at(std::int32_t x, std::int32_t y, std::uint8_t b) {
  return wevi_proto::wire::WrpInputPacket::Pointer{false, b, x, y};
}
inline wevi_proto::wire::WrpInputPacket finger(std::uint32_t x, std::uint32_t y, std::int32_t id) {
  return wevi_proto::wire::WrpInputPacket::Multitouch{
      {wevi_proto::wire::TouchSlotCommand{0, id, x, y, static_cast<std::uint16_t>(id < 0 ? 0 : 1000)}}, true};
}
// The client's release of held buttons.
inline bool is_release_all_pointer(const wevi_proto::wire::WrpInputPacket& p) {
  return p == wevi_proto::wire::WrpInputPacket(wevi_proto::wire::WrpInputPacket::Pointer{true, 0, 0, 0});
}

// Whether `got` is `want` as the client's session writer may send it: a pointer packet
// still queued when the next one of the same mode and buttons is taken is merged into
// that newer one, so within such a run a packet other than the last may be missing, but
// never one whose buttons differ from the pointer packet before it (a press or release).
inline bool arrived_as_sent(const std::vector<wevi_proto::wire::WrpInputPacket>& got,
                            const std::vector<wevi_proto::wire::WrpInputPacket>& want) {
  using Pointer = wevi_proto::wire::WrpInputPacket::Pointer;
  const Pointer* before = nullptr;  // the last pointer packet of `want` so far
  std::size_t g = 0;
  for (std::size_t w = 0; w < want.size(); ++w) {
    const Pointer* p = want[w].get<Pointer>();
    if (g < got.size() && got[g] == want[w]) {
      ++g;
    } else {
      const Pointer* next = w + 1 < want.size() ? want[w + 1].get<Pointer>() : nullptr;
      const auto same_run = [&](const Pointer* q) { return q && !q->relative && q->buttons == p->buttons; };
      if (!p || p->relative || !same_run(next) || !same_run(before)) return false;
    }
    if (p) before = p;
  }
  return g == got.size();
}

// One line per packet, for failure messages.
inline std::string describe(const std::vector<wevi_proto::wire::WrpInputPacket>& packets) {
  using wevi_proto::wire::WrpInputPacket;
  std::string out;
  for (const auto& p : packets) {
    if (const auto* ptr = p.get<WrpInputPacket::Pointer>())
      out += "pointer " + std::to_string(ptr->x_or_dx) + "," + std::to_string(ptr->y_or_dy) + " buttons " +
             std::to_string(ptr->buttons) + (ptr->relative ? " relative" : "");
    else if (const auto* k = p.get<WrpInputPacket::HidKey>())
      out +=
          "key " + std::to_string(k->usage) + (k->pressed ? " down" : " up") + " mods " + std::to_string(k->modifiers);
    else if (const auto* w = p.get<WrpInputPacket::Wheel>())
      out += "wheel " + std::to_string(w->dx) + "," + std::to_string(w->dy);
    else if (const auto* t = p.get<WrpInputPacket::TextCommit>())
      out += "text " + t->text;
    else
      out += "other";
    out += "\n";
  }
  return out;
}

class GuiInputFixture : public wevi_test::client::ClientFixture {
 protected:
  static constexpr std::chrono::milliseconds kAckFloor{30'000};
  void SetUp() override {
    ClientFixture::SetUp();
    backend_->set_targets({gui_target("display-0", false), gui_target("touch-0", true)});
    start();
    auto c = connect(*backend_->pin);
    ASSERT_TRUE(c) << c.error();
    client = *c;
    host = std::make_shared<TestHost>(dir.path());
    host->add_client(client);
    engine = mc::McpAdapterEngine::create(host, engine_clock());
    // The host's acknowledgement may take long on a busy machine; without one in time the
    // tools answer "delivered" where the tests expect "acked".
    engine->set_input_ack_floor(kAckFloor);
    host_id = client->identity.host_id;
    ASSERT_TRUE(engine->apply_control_mode_and_lease(host_id, mc::McpControlMode::Operate, 0, std::nullopt));
  }
  void TearDown() override {
    if (client) client->disconnect();
    ClientFixture::TearDown();
  }
  // The engine's clock: the real one unless a test fixture injects its own.
  virtual const wevi_zivara::rt::Clock& engine_clock() { return wevi_zivara::rt::system_clock(); }
  // The packets the host received once `n` arrived (and nothing more for a moment).
  std::vector<wevi_proto::wire::WrpInputPacket> packets(std::size_t n) {
    EXPECT_TRUE(host::eventually([&] { return backend_->inputs().size() >= n; }));
    return backend_->inputs();
  }
  // Once the host took `sent` packets in all and the acknowledgement of each (the host
  // answers every packet) reached the client.
  bool all_acknowledged(std::size_t sent) {
    return host::eventually([&] {
      const auto ack = client->input_ack();
      return backend_->inputs().size() == sent && ack && ack->received == sent;
    });
  }
  mc::AckBaselineResult primitive(std::string action, bool touch, std::uint32_t x, std::uint32_t y,
                                  std::uint8_t buttons = 1) {
    return runtime_.run(mc::dispatch_pointer_or_touch_primitive(
        client, gui_target(touch ? "touch-0" : "display-0", touch), action, x, y, buttons));
  }
  // A point of the whole monitor at half size, as `stored_token` records it.
  static mc::ProjectedPoint at(double x, double y, std::string_view space = "snapshot") {
    return *mc::project_coord_with_space(snapshot_of(960, 540, {0, 0, 1920, 1080}, 1920, 1080), space, x, y);
  }
  static wevi_proto::wire::WrpInputPacket ptr(const mc::ProjectedPoint& p, std::uint8_t buttons) {
    return ptr_at(static_cast<std::int32_t>(p.norm_x), static_cast<std::int32_t>(p.norm_y), buttons);
  }
  // A drag's packets as the engine sends them (normalized coordinates): a move to
  // the start, the press there, `steps` moves with `buttons` held ending at `to`,
  // the release there.
  static std::vector<wevi_proto::wire::WrpInputPacket> drag_packets(std::int32_t from_x, std::int32_t from_y,
                                                                    std::int32_t to_x, std::int32_t to_y,
                                                                    std::uint32_t steps, std::uint8_t buttons) {
    std::vector<wevi_proto::wire::WrpInputPacket> out{ptr_at(from_x, from_y, 0), ptr_at(from_x, from_y, buttons)};
    for (std::uint32_t i = 1; i <= steps; ++i)
      out.push_back(ptr_at(static_cast<std::int32_t>(mc::gesture_step_coord(from_x, to_x, i, steps)),
                           static_cast<std::int32_t>(mc::gesture_step_coord(from_y, to_y, i, steps)), buttons));
    out.push_back(ptr_at(to_x, to_y, 0));
    return out;
  }
  static std::vector<wevi_proto::wire::WrpInputPacket> drag_packets(const mc::ProjectedPoint& from,
                                                                    const mc::ProjectedPoint& to, std::uint32_t steps,
                                                                    std::uint8_t buttons) {
    return drag_packets(static_cast<std::int32_t>(from.norm_x), static_cast<std::int32_t>(from.norm_y),
                        static_cast<std::int32_t>(to.norm_x), static_cast<std::int32_t>(to.norm_y), steps, buttons);
  }
  // A snapshot of the whole 1920 x 1080 monitor at 960 x 540, in the store.
  std::string stored_token(const std::string& target_id) {
    mc::SnapshotMeta m = snapshot_of(960, 540, {0, 0, 1920, 1080}, 1920, 1080);
    m.snapshot_token = mc::make_snapshot_token(engine->snapshot_seq()++);
    m.host_id = host_id;
    m.target_id = target_id;
    m.epoch = engine->effective_triad_and_lease(host_id, false).first.epoch;
    m.captured_at = m.renewed_at = engine->clock().now();
    m.renewed_at_ms = engine->clock().unix_millis();
    engine->snapshots().insert(m);
    return m.snapshot_token;
  }
  // Another thread, the human, pauses the host once `n` packets reached it; `at_pause`
  // is the count then.
  std::jthread pause_once_inputs_reach(std::size_t n, std::atomic<std::size_t>& at_pause) {
    return std::jthread([this, n, &at_pause] {
      if (!host::eventually([&] { return backend_->inputs().size() >= n; })) return;
      at_pause = backend_->inputs().size();
      engine->ui_set_human_pause(host_id, true);
    });
  }
  // Absolute moves with the left button held among the packets from index `from` on.
  std::size_t held_moves_since(std::size_t from) {
    const auto in = backend_->inputs();
    std::size_t n = 0;
    for (std::size_t i = from; i < in.size(); ++i)
      if (const auto* p = in[i].get<wevi_proto::wire::WrpInputPacket::Pointer>(); p && !p->relative && p->buttons == 1)
        ++n;
    return n;
  }
  nlohmann::json call(const std::string& name, nlohmann::json args) {
    return call_tool(runtime_, *engine, name, std::move(args));
  }

  TempDir dir;
  std::shared_ptr<TestHost> host;
  std::shared_ptr<mc::McpAdapterEngine> engine;
  std::shared_ptr<wevi_zivara::client::WrpZivaraClient> client;
  std::string host_id;
};

}  // namespace wevi_test::mcp_core
