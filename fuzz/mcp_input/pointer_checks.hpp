#pragma once
// Checks of the GUI pointer input over fuzzer bytes; each aborts on a broken rule.
// - Projection: a snapshot record and a point (raw 64-bit floats, so NaN, infinities,
//   -0 and 1e308 all occur) in either space: a projected point lies on the monitor and
//   its normalised values within 0..65535; a refusal names a known code.
// - Primitives: one pointer, touch, drag or swipe primitive against a recording link
//   whose sends may fail from the n-th on and whose step check may refuse, run for a
//   bounded number of its waits and then abandoned: afterwards nothing it pressed is
//   still down (a completed "down" keeps its press by design).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "zivara/mcp_core/pointer_input.hpp"

namespace wevi_fuzz_mcp_input {

namespace mc = wevi_zivara::mcp_core;
using wevi_proto::wire::WrpInputPacket;

// Reads fixed-size values off the front of the input; zeros once it runs out.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  template <class T>
  T take() {
    T v{};
    unsigned char raw[sizeof(T)] = {};
    for (std::size_t i = 0; i < sizeof(T) && at_ < n_; ++i) raw[i] = d_[at_++];
    std::memcpy(&v, raw, sizeof(T));
    return v;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t at_ = 0;
};

inline void check_projection(const std::uint8_t* data, std::size_t size) {
  ByteReader r(data, size);
  mc::SnapshotMeta m;
  m.snapshot_width = r.take<std::uint32_t>();
  m.snapshot_height = r.take<std::uint32_t>();
  m.crop_rect = {r.take<std::uint32_t>(), r.take<std::uint32_t>(), r.take<std::uint32_t>(), r.take<std::uint32_t>()};
  m.monitor_width = std::max<std::uint32_t>(r.take<std::uint32_t>(), 1);  // the record never holds 0
  m.monitor_height = std::max<std::uint32_t>(r.take<std::uint32_t>(), 1);
  const std::uint8_t space = r.take<std::uint8_t>();
  const double x = r.take<double>(), y = r.take<double>();
  static const char* const kSpaces[] = {"snapshot", "monitor", "", " monitor ", "Monitor", "pixels"};
  const auto p = mc::project_coord_with_space(m, kSpaces[space % 6], x, y);
  if (!p) {
    if (p.error().code != "COORD_OUT_OF_BOUNDS" && p.error().code != "INVALID_ARGUMENT") std::abort();
    return;
  }
  if (p->monitor_x >= m.monitor_width || p->monitor_y >= m.monitor_height) std::abort();
  if (p->norm_x > 65535 || p->norm_y > 65535) std::abort();
}

// Records what would reach the host and what stays pressed there.
class RecordingLink final : public mc::McpInputLink {
 public:
  explicit RecordingLink(std::uint32_t fail_from) : fail_from_(fail_from) {}
  std::expected<void, std::string> send(const WrpInputPacket& p) override {
    if (sent_++ >= fail_from_) return std::unexpected(std::string("zivara peer disconnected"));
    if (const auto* ptr = p.get<WrpInputPacket::Pointer>()) pointer_down_ = ptr->buttons != 0;
    if (const auto* m = p.get<WrpInputPacket::Multitouch>())
      for (const auto& c : m->slots) finger_down_ = c.active();
    return {};
  }
  void release_held() override { pointer_down_ = finger_down_ = false; }
  std::optional<mc::McpInputAck> newest_ack() const override { return std::nullopt; }
  std::uint32_t rtt_ms() const override { return 0; }
  bool anything_down() const { return pointer_down_ || finger_down_; }

 private:
  std::uint32_t fail_from_;
  std::uint32_t sent_ = 0;
  bool pointer_down_ = false, finger_down_ = false;
};

inline void check_primitive(const std::uint8_t* data, std::size_t size) {
  ByteReader r(data, size);
  static const char* const kActions[] = {"click", "double_click", "move", "down", "up", "other", "drag"};
  const std::string action = kActions[r.take<std::uint8_t>() % 7];
  const bool touch = r.take<std::uint8_t>() & 1;
  const std::uint32_t fail_from = r.take<std::uint8_t>() % 40;
  const std::uint32_t refuse_at_step = r.take<std::uint8_t>() % 40;
  const std::size_t waits = r.take<std::uint8_t>() % 40;
  const auto x0 = r.take<std::int32_t>(), y0 = r.take<std::int32_t>();
  const auto x1 = r.take<std::int32_t>(), y1 = r.take<std::int32_t>();
  const std::uint8_t buttons = r.take<std::uint8_t>();

  RecordingLink link(fail_from);
  std::optional<mc::AckBaselineResult> outcome;
  {
    asio::io_context io;
    std::uint32_t step = 0;
    mc::GestureStepCheck check = [&]() -> std::expected<void, mc::McpStructuredError> {
      if (++step == refuse_at_step)
        return std::unexpected(mc::McpStructuredError::new_error("PAUSED_BY_HUMAN", "paused", false, false));
      return {};
    };
    auto run = [&]() -> asio::awaitable<void> {
      if (action == "drag")
        outcome = co_await mc::run_drag_or_swipe(link, touch, x0, y0, x1, y1, 60, buttons, check);
      else
        outcome = co_await mc::dispatch_pointer_or_touch_primitive(link, touch, action,
                                                                   static_cast<std::uint32_t>(x0) & 0xFFFF,
                                                                   static_cast<std::uint32_t>(y0) & 0xFFFF, buttons);
    };
    asio::co_spawn(io, run(), asio::detached);
    // Runs a bounded number of handlers; what is still waiting then is abandoned when
    // the context goes.
    for (std::size_t i = 0; i <= waits && !io.stopped(); ++i) io.run_one();
  }
  const bool kept_on_purpose = outcome && *outcome && action == "down";
  if (!kept_on_purpose && link.anything_down()) std::abort();
}

}  // namespace wevi_fuzz_mcp_input
