/*
 * Turns input values into packets and back. encode() picks the encode_one() overload for the
 * variant's current alternative; decode() switches on the first byte, checks the length and only
 * then reads fields at fixed offsets. load_le() does no bounds check, so each length test has to
 * stay ahead of its reads. The two directions share no layout table, so a changed field must be
 * changed in both.
 */
#include "proto/wire/input_packet.hpp"

#include <fmt/format.h>

#include <string_view>

#include "proto/unicode/utf8.hpp"

namespace wevi_proto::wire {
namespace {

// 1 slot + 1 flags + 2 pressure + 4 tracking id + 4 x + 4 y.
constexpr std::size_t kSlotBytes = 16;
constexpr std::uint8_t kNormalizedFlag = 0x01;

// The longest prefix of whole characters that fits the u16 length field.
std::string_view cut_text(std::string_view text) {
  if (text.size() <= kMaxTextCommitBytes) return text;
  // text[n] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. If a three-byte character starts at 65534, n steps back from 65535 to 65534 and the
  // whole character is dropped.
  std::size_t n = kMaxTextCommitBytes;
  while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// The packet has no flag of its own: normalized is repeated in each slot, so with no slots it is
// not carried and decodes as false.
Bytes encode_one(const WrpInputPacket::Multitouch& m) {
  PacketWriter w(1 + kSlotBytes * m.slots.size());
  w.u8(byte_of(Opcode::Multitouch));
  for (const TouchSlotCommand& s : m.slots) {
    w.u8(static_cast<std::uint8_t>(s.slot))
        .u8(m.normalized ? kNormalizedFlag : 0)
        .le(s.pressure)
        .le(s.tracking_id)
        .le(s.x)
        .le(s.y);
  }
  return w.take();
}
Bytes encode_one(const WrpInputPacket::HidKey& k) {
  // The sixth byte exists only for nonzero lock flags; decode() reads its absence as 0, so both
  // forms give back the same value.
  PacketWriter w(k.lock_flags ? 6 : 5);
  w.u8(byte_of(Opcode::HidKey)).le(k.usage).boolean(k.pressed).u8(k.modifiers);
  if (k.lock_flags) w.u8(k.lock_flags);
  return w.take();
}
Bytes encode_one(const WrpInputPacket::Nav& n) { return PacketWriter(2).u8(byte_of(Opcode::Nav)).u8(n.action).take(); }
Bytes encode_one(const WrpInputPacket::TextCommit& t) {
  // The length field and the body must both come from the cut text; the u16 cast then loses
  // nothing.
  const std::string_view text = cut_text(t.text);
  PacketWriter w(3 + text.size());
  w.u8(byte_of(Opcode::TextCommit)).le(static_cast<std::uint16_t>(text.size()));
  w.bytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return w.take();
}
Bytes encode_one(const WrpInputPacket::Gamepad& g) {
  // 1 opcode + 4 buttons + 4 x 2 sticks + 2 x 2 triggers = 17, the length decode() asks for.
  return PacketWriter(17)
      .u8(byte_of(Opcode::Gamepad))
      .le(g.buttons)
      .le(g.lx)
      .le(g.ly)
      .le(g.rx)
      .le(g.ry)
      .le(g.lt)
      .le(g.rt)
      .take();
}
Bytes encode_one(const WrpInputPacket::Pointer& p) {
  return PacketWriter(11)
      .u8(byte_of(Opcode::Pointer))
      .boolean(p.relative)
      .u8(p.buttons)
      .le(p.x_or_dx)
      .le(p.y_or_dy)
      .take();
}
Bytes encode_one(const WrpInputPacket::Wheel& wh) {
  return PacketWriter(10).u8(byte_of(Opcode::Wheel)).boolean(wh.line_units).f32(wh.dx).f32(wh.dy).take();
}
Bytes encode_one(const WrpInputPacket::ReleaseAll&) { return PacketWriter(1).u8(byte_of(Opcode::ReleaseAll)).take(); }

WrpResult<WrpInputPacket> decode_multitouch(ByteView p) {
  // decode() has already refused an empty packet, so this cannot wrap below zero. A packet of 33
  // bytes has a payload of 32 and so two slots; the opcode alone is a valid packet with none.
  const std::size_t payload = p.size() - 1;
  if (payload % kSlotBytes != 0 || payload > kSlotBytes * kMaxTouchSlots)
    return protocol_fault("multitouch payload length must be a multiple of 16 bytes (<= 32 slots)");
  WrpInputPacket::Multitouch m;
  m.slots.reserve(payload / kSlotBytes);
  for (std::size_t at = 1; at < p.size(); at += kSlotBytes) {
    // One flagged slot marks the whole packet as normalized, whatever the others say.
    if (p[at + 1] & kNormalizedFlag) m.normalized = true;
    m.slots.push_back(TouchSlotCommand{
        .slot = p[at],
        .tracking_id = load_le<std::int32_t>(p, at + 4),
        .x = load_le<std::uint32_t>(p, at + 8),
        .y = load_le<std::uint32_t>(p, at + 12),
        .pressure = load_le<std::uint16_t>(p, at + 2),
    });
  }
  return m;
}

WrpResult<WrpInputPacket> decode_text(ByteView p) {
  if (p.size() < 3) return protocol_fault("truncated text commit header");
  // At most 65535, so 3 + len cannot overflow. Bytes behind the text are left out of the view and
  // are not validated.
  const std::size_t len = load_le<std::uint16_t>(p, 1);
  if (p.size() < 3 + len) return protocol_fault("truncated text commit body");
  const std::string_view text(reinterpret_cast<const char*>(p.data() + 3), len);
  if (!unicode::is_valid_utf8(text)) return protocol_fault("invalid UTF-8 in text commit");
  // The view borrows the packet's bytes; the copy lets the value outlive the buffer.
  return WrpInputPacket::TextCommit{std::string(text)};
}

}  // namespace

Opcode WrpInputPacket::opcode() const {
  // Indexed by the variant's position, so the order must match the alternatives of Value;
  // reordering one without the other would report wrong opcodes with no compile error.
  static constexpr Opcode kByIndex[] = {Opcode::Multitouch, Opcode::HidKey,  Opcode::Nav,   Opcode::TextCommit,
                                        Opcode::Gamepad,    Opcode::Pointer, Opcode::Wheel, Opcode::ReleaseAll};
  return kByIndex[value_.index()];
}

Bytes WrpInputPacket::encode() const {
  // An alternative added to Value without its own encode_one() fails to compile here, unless it
  // converts to one of the others.
  return std::visit([](const auto& v) { return encode_one(v); }, value_);
}

WrpResult<WrpInputPacket> WrpInputPacket::decode(ByteView p) {
  if (p.empty()) return protocol_fault("empty input packet");
  switch (static_cast<Opcode>(p[0])) {
    case Opcode::Multitouch:
      return decode_multitouch(p);
    case Opcode::HidKey:
      if (p.size() < 5) return protocol_fault("truncated HID key packet");
      // Any nonzero byte counts as pressed. Five bytes suffice; without a sixth the lock flags are
      // 0.
      return HidKey{load_le<std::uint16_t>(p, 1), p[3] != 0, p[4], p.size() >= 6 ? p[5] : std::uint8_t{0}};
    case Opcode::Nav:
      if (p.size() < 2) return protocol_fault("missing nav action code");
      // Stricter than encode(), which writes any action: a Nav of 0 or 9 can be sent but is
      // refused here.
      if (p[1] < 1 || p[1] > 8) return protocol_fault(fmt::format("unknown nav action code {}", p[1]));
      return Nav{p[1]};
    case Opcode::TextCommit:
      return decode_text(p);
    case Opcode::Gamepad:
      if (p.size() < 17) return protocol_fault("truncated gamepad packet");
      return Gamepad{load_le<std::uint32_t>(p, 1), load_le<std::int16_t>(p, 5),  load_le<std::int16_t>(p, 7),
                     load_le<std::int16_t>(p, 9),  load_le<std::int16_t>(p, 11), load_le<std::uint16_t>(p, 13),
                     load_le<std::uint16_t>(p, 15)};
    case Opcode::Pointer:
      if (p.size() < 11) return protocol_fault("truncated pointer packet");
      // Offsets follow the packed layout: opcode 0, relative 1, buttons 2, then two four-byte
      // values at 3 and 7, ending at 11.
      return Pointer{p[1] != 0, p[2], load_le<std::int32_t>(p, 3), load_le<std::int32_t>(p, 7)};
    case Opcode::Wheel:
      if (p.size() < 10) return protocol_fault("truncated wheel packet");
      return Wheel{p[1] != 0, load_f32(p, 2), load_f32(p, 6)};
    case Opcode::ReleaseAll:
      return ReleaseAll{};
    default:
      return protocol_fault(fmt::format("unsupported input opcode 0x{:02x}", p[0]));
  }
}

}  // namespace wevi_proto::wire
