// The pointer lock command as a page sends it, any payload, and any inner size of its
// window: the first 8 bytes are the width and height (signed, little-endian), the
// next one whether the rest is JSON text or raw bytes. The invoke is answered once;
// a call that reaches the body reads the lock flag it was given and the fractions
// given or the middle, and the lock point lies inside the window's area, within
// the middle 80 % of each side.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <asio/io_context.hpp>

#include "app/ipc/dispatcher.hpp"
#include "app/pointer_lock/pointer_lock.hpp"
#include "app/pointer_lock/pointer_lock_command.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_pointer_lock_command {

namespace ipc = wevi_zivara_app_lib::ipc;
namespace pl = wevi_zivara_app_lib::pointer_lock;

// The point of a fraction on a side of `length` pixels is within half a pixel of the
// fraction's place, the fraction limited to 0.1..0.9.
void check_axis(double given, int length, int at) {
  const double side = length < 3 ? 2 : length;
  const double f = std::isfinite(given) ? given : 0.5;
  const double place = std::fmin(std::fmax(f, 0.1), 0.9) * side;
  if (at < 0 || at > side || std::fabs(at - place) > 0.5) std::abort();
}

struct Harness {
  asio::io_context io;
  ipc::Dispatcher dispatcher{io.get_executor()};
  int width = 0, height = 0;
  Harness() {
    const bool set = dispatcher.set_body("set_native_pointer_lock", ipc::SyncBody([this](ipc::Call& c) {
                                           if (!c.args.present(0)) std::abort();
                                           const pl::PointerLockAsk ask = pl::read_pointer_lock_ask(c);
                                           if (ask.locked != *c.args.get<bool>(0)) std::abort();
                                           for (std::size_t i : {1u, 2u}) {
                                             const double* given = c.args.get<double>(i);
                                             const double read = i == 1 ? ask.fix_x : ask.fix_y;
                                             if (given ? std::memcmp(given, &read, sizeof read) != 0 : read != 0.5)
                                               std::abort();
                                           }
                                           const auto [x, y] = pl::imp::lock_point(ask.fix_x, ask.fix_y, width, height);
                                           check_axis(ask.fix_x, width, x);
                                           check_axis(ask.fix_y, height, y);
                                           return ipc::Answer::json("true");
                                         }));
    if (!set) std::abort();
  }
};

WEVI_FUZZ_TARGET(fuzz_pointer_lock_command)(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size < 9) return 0;
  std::int32_t sides[2];
  std::memcpy(sides, data, sizeof sides);
  h.width = sides[0];
  h.height = sides[1];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 9, size - 9);
  int answers = 0;
  ipc::Invoke invoke;
  invoke.command = "set_native_pointer_lock";
  invoke.payload =
      (data[8] & 1) ? ipc::Payload::from_bytes({rest.begin(), rest.end()}) : ipc::Payload::from_json(std::string(rest));
  invoke.window = ipc::CallingWindow{"zivara-vm-h-t-1"};
  invoke.reply = ipc::Reply([&answers](ipc::Answer) { ++answers; });
  if (!h.dispatcher.dispatch(invoke)) std::abort();
  h.io.run();
  h.io.restart();
  if (answers != 1) std::abort();
  return 0;
}

}  // namespace fuzz_pointer_lock_command
