// Sequences of input packets (each a length byte and the packet) through the conversions and
// the uinput encoder, writing into memory (a memfd): no crash, and the held state stays within
// its masks however the packets come.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "app/desktop_input/input_model.hpp"
#include "app/desktop_input/uinput.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_desktop_input_packets {

using namespace wevi_zivara_app_lib::desktop_host;
using namespace wevi_zivara_app_lib::desktop_host::platform;
using Packet = wevi_proto::wire::WrpInputPacket;

// Replays the input as one session: a length byte and packet at a time is decoded, turned into
// key, pointer, wheel or text calls on an injector backed by memory files, and followed by range
// checks. Held state and wheel remainders carry over between packets, so a later packet meets
// whatever earlier ones left.
WEVI_FUZZ_TARGET(fuzz_desktop_input_packets)(const std::uint8_t* data, std::size_t size) {
  const int keyboard = ::memfd_create("fuzz-keyboard", MFD_CLOEXEC);
  const int pointer = ::memfd_create("fuzz-pointer", MFD_CLOEXEC);
  if (keyboard < 0 || pointer < 0) std::abort();
  {
    // An odd input size runs the injector with -1 as its pointer descriptor; the memfd it never
    // receives is then closed here, or each such run would leak one.
    LinuxUinputInjector injector(UinputFds{keyboard, size % 2 == 0 ? pointer : -1});
    if (size % 2 != 0) ::close(pointer);
    WheelAccumulator wheel;
    DesktopInputState state;
    DesktopMonitorInfo monitor;
    monitor.width = 1920;
    monitor.height = 1080;
    monitor.x = -1920;
    for (std::size_t at = 0; at < size;) {
      // Clips the length to what is left: with size 5, at 0 and a length byte of 200, len is 4 and
      // at ends on 5. A zero length still advances by one.
      const std::size_t len = std::min<std::size_t>(data[at], size - at - 1);
      const auto decoded = Packet::decode(wevi_proto::wire::ByteView(data + at + 1, len));
      at += 1 + len;
      if (!decoded) continue;
      std::optional<Packet> packet = *decoded;
      if (const auto* touch = packet->get<Packet::Multitouch>()) {
        // touch points into packet, so the translation has to finish before the reset. Its result
        // takes the packet's place and runs through the branches below.
        const auto p = translate_desktop_multitouch_packet(monitor, state, touch->normalized, touch->slots);
        packet.reset();
        if (p) packet.emplace(*p);
      }
      if (!packet) continue;
      if (const auto* key = packet->get<Packet::HidKey>()) {
        // Usages 0xE0..0xE7 map to bits 0..7, so 0xE1 sets 0x02. Updating before extra is built
        // keeps a pressed modifier out of its own extra list.
        if (key->usage >= 0xE0 && key->usage <= 0xE7) {
          const auto bit = static_cast<std::uint8_t>(1u << (key->usage - 0xE0));
          state.held_modifiers = key->pressed ? (state.held_modifiers | bit) : (state.held_modifiers & ~bit);
        }
        if (const auto code = hid_usage_to_linux_evdev_keycode(key->usage)) {
          // Modifiers the packet claims but the state lacks: modifiers 0x05 with 0x01 held leaves
          // 0x04, so only b = 2 is added. A release adds none.
          std::vector<std::uint16_t> extra;
          for (int b = 0; b < 8; ++b)
            if (key->pressed && ((key->modifiers & ~state.held_modifiers) >> b) & 1) extra.push_back(kModifierCodes[b]);
          injector.key(*code, key->pressed, extra);
        }
      } else if (const auto* p = packet->get<Packet::Pointer>()) {
        const std::uint8_t buttons = p->buttons & 0x1F;
        const bool ok = p->relative ? injector.relative(p->x_or_dx, p->y_or_dy, buttons)
                                    : injector.absolute(p->x_or_dx, p->y_or_dy, buttons);
        if (ok) state.held_buttons = buttons;
        const auto [x, y] = map_pointer_to_monitor(monitor, p->x_or_dx, p->y_or_dy);
        if (x < monitor.x || x > monitor.x + 1919.0 || y < 0 || y > 1079.0) std::abort();
      } else if (const auto* w = packet->get<Packet::Wheel>()) {
        const auto [cx, cy] = compute_wheel_clicks(w->line_units, w->dx, w->dy, wheel);
        if (cx < -12 || cx > 12 || cy < -12 || cy > 12) std::abort();
        const auto [rx, ry] = wheel.remainders();
        // Written as a negated comparison so that NaN aborts too.
        if (!(std::abs(rx) < 32) || !(std::abs(ry) < 32)) std::abort();
        if (cx != 0 || cy != 0) injector.wheel(cx, cy);
      } else if (const auto* t = packet->get<Packet::TextCommit>()) {
        std::vector<std::pair<std::uint16_t, bool>> keys;
        for (unsigned char c : t->text)
          if (const auto k = ascii_char_to_linux_evdev(c)) keys.push_back(*k);
        injector.type(keys);
      } else if (packet->get<Packet::ReleaseAll>() != nullptr) {
        state.held_buttons = 0;
        state.held_modifiers = 0;
        state.touch_down = false;
        injector.release_all_modifiers_and_buttons(true);
        if (injector.keyboard_buttons() != 0 || injector.pointer_buttons() != 0) std::abort();
      }
      if (state.held_buttons > 0x1F || injector.keyboard_buttons() > 0x1F || injector.pointer_buttons() > 0x1F)
        std::abort();
      // Truncating does not move the file offset, so without the seek the next write would land
      // past a hole.
      if (at % 64 == 0) {  // keep the memory files small
        ::ftruncate(keyboard, 0);
        ::lseek(keyboard, 0, SEEK_SET);
      }
    }
  }
  return 0;
}

}  // namespace fuzz_desktop_input_packets
