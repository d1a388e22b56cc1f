// The frame parser over arbitrary bytes fed in arbitrary chunks: it must
// never crash, never report a frame over 32 MiB, and give the same frames
// however the input is split, as owned frames and as views alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "support/fuzz_target.hpp"
#include "zivara/ws/frame.hpp"

namespace fuzz_ws_frame {

using namespace wevi_zivara::ws;

namespace {
// Parses all of `data`, appended `step` bytes at a time; the frames in order
// (binary form), stopping at the first error.
std::vector<std::vector<std::uint8_t>> run(std::span<const std::uint8_t> data, std::size_t step) {
  RecvBuffer buf;
  WsFragmentState st;
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t at = 0; at < data.size(); at += step) {
    buf.append(data.subspan(at, std::min(step, data.size() - at)));
    for (;;) {
      auto r = try_pop_ws_frame_stateful(buf, st);
      if (!r) {
        out.push_back({0xEE});
        return out;
      }
      if (!*r) break;
      std::vector<std::uint8_t> f{static_cast<std::uint8_t>((*r)->index())};
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, WsText>)
              f.insert(f.end(), v.text.begin(), v.text.end());
            else if constexpr (!std::is_same_v<V, WsClose>)
              f.insert(f.end(), v.data.begin(), v.data.end());
          },
          **r);
      if (f.size() > kMaxWsPayload + 1) std::abort();
      out.push_back(std::move(f));
    }
  }
  return out;
}
// The same through views into the buffer, in the same form.
std::vector<std::vector<std::uint8_t>> run_views(std::span<const std::uint8_t> data, std::size_t step) {
  RecvBuffer buf;
  WsFragmentState st;
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t at = 0; at < data.size(); at += step) {
    buf.append(data.subspan(at, std::min(step, data.size() - at)));
    for (;;) {
      auto r = try_pop_ws_view(buf, st);
      if (!r) {
        out.push_back({0xEE});
        return out;
      }
      if (!*r) break;
      const WsFrameView v = **r;
      const std::uint8_t index = v.opcode == opcode::text     ? 0
                                 : v.opcode == opcode::binary ? 1
                                 : v.opcode == opcode::ping   ? 2
                                 : v.opcode == opcode::pong   ? 3
                                                              : 4;
      std::vector<std::uint8_t> f{index};
      if (index != 4) f.insert(f.end(), v.payload.begin(), v.payload.end());
      out.push_back(std::move(f));
    }
  }
  return out;
}
}  // namespace

WEVI_FUZZ_TARGET(fuzz_ws_frame)(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto whole = run(in, size ? size : 1);
  auto bytewise = run(in, 1);
  if (whole != bytewise) std::abort();
  if (run_views(in, size ? size : 1) != whole || run_views(in, 7) != whole) std::abort();
  return 0;
}

}  // namespace fuzz_ws_frame
