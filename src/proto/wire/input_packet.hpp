// `WrpInputPacket`: the controller's input to a host as one binary packet
// (multitouch, HID key, navigation action, text commit, gamepad, pointer,
// wheel, release of all held input).
//
// Layouts (little-endian, packed; byte 0 is the opcode):
//   0x01 multitouch  n x 16-byte slots, n 0..32: slot(u8) flags(u8, bit 0 =
//                    normalized) pressure(u16) tracking_id(i32) x(u32) y(u32)
//   0x02 HID key     usage(u16) pressed(u8) modifiers(u8) [lock_flags(u8), sent when not 0]
//   0x03 nav         action(u8, 1..8)
//   0x04 text commit length(u16) then that many bytes of UTF-8
//   0x05 gamepad     buttons(u32) lx ly rx ry(i16) lt rt(u16)
//   0x06 pointer     relative(u8) buttons(u8) x_or_dx(i32) y_or_dy(i32)
//   0x07 wheel       line_units(u8) dx(f32) dy(f32)
//   0x0A release all the opcode alone
// Decoders ignore bytes behind the last field, except multitouch, whose
// length must be exactly 1 + 16 x n.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/wire/bytes.hpp"
#include "proto/wire/opcode.hpp"
#include "proto/wire/touch_slot.hpp"
#include "proto/wire/wrp_error.hpp"

namespace wevi_proto::wire {

// System navigation actions of a Nav packet, by code.
enum class NavAction : std::uint8_t {
  Back = 1,
  Home = 2,
  Recents = 3,
  VolumeUp = 4,
  VolumeDown = 5,
  Rotate = 6,
  Wake = 7,
  Lock = 8,
};

// Receivers refuse multitouch packets of more contacts than this.
inline constexpr std::size_t kMaxTouchSlots = 32;

class WrpInputPacket {
 public:
  struct Multitouch {
    std::vector<TouchSlotCommand> slots;  // senders pass at most kMaxTouchSlots
    bool normalized = false;              // x and y in 1/65535 of the display, else pixels
    friend bool operator==(const Multitouch&, const Multitouch&) = default;
  };
  struct HidKey {
    std::uint16_t usage = 0;  // USB HID keyboard usage (page 0x07)
    bool pressed = false;
    std::uint8_t modifiers = 0;   // HID boot-keyboard modifier byte held while the key acts
    std::uint8_t lock_flags = 0;  // controller's lock state as given; 0 = none, not sent
    friend bool operator==(const HidKey&, const HidKey&) = default;
  };
  struct Nav {
    std::uint8_t action = 0;  // a NavAction code; written unchecked
    friend bool operator==(const Nav&, const Nav&) = default;
  };
  struct TextCommit {
    std::string text;  // UTF-8; encoded cut to 65535 bytes on a character boundary
    friend bool operator==(const TextCommit&, const TextCommit&) = default;
  };
  struct Gamepad {
    std::uint32_t buttons = 0;
    std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;
    std::uint16_t lt = 0, rt = 0;
    friend bool operator==(const Gamepad&, const Gamepad&) = default;
  };
  struct Pointer {
    bool relative = false;     // false: absolute position in 1/65535 of the display
    std::uint8_t buttons = 0;  // bit 0 left, 1 right, 2 middle, 3 side, 4 extra
    std::int32_t x_or_dx = 0;
    std::int32_t y_or_dy = 0;
    friend bool operator==(const Pointer&, const Pointer&) = default;
  };
  struct Wheel {
    bool line_units = false;  // true: notches, false: pixels
    float dx = 0;
    float dy = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
  };
  struct ReleaseAll {
    friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
  };

  using Value = std::variant<Multitouch, HidKey, Nav, TextCommit, Gamepad, Pointer, Wheel, ReleaseAll>;

  template <class P>
    requires std::is_constructible_v<Value, P&&>
  WrpInputPacket(P&& value) : value_(std::forward<P>(value)) {}  // NOLINT: implicit by design

  const Value& value() const { return value_; }
  template <class P>
  const P* get() const {
    return std::get_if<P>(&value_);
  }
  Opcode opcode() const;

  // The whole packet (a fresh buffer of its final size). Never fails and
  // checks no ranges: a slot number keeps its low 8 bits.
  Bytes encode() const;
  // Reads one whole packet, opcode included; the value copies what it keeps.
  static WrpResult<WrpInputPacket> decode(ByteView packet);

  friend bool operator==(const WrpInputPacket&, const WrpInputPacket&) = default;

 private:
  Value value_;
};

// Largest text a text commit carries, in bytes.
inline constexpr std::size_t kMaxTextCommitBytes = 65535;

}  // namespace wevi_proto::wire
