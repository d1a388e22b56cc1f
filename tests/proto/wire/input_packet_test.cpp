#include "proto/wire/input_packet.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "bytes_util.hpp"

namespace {

using namespace wevi_proto::wire;
using wire_test::bytes;
using wire_test::padded;
using wire_test::operator+;
using P = WrpInputPacket;

struct EncodeCase {
  const char* name;
  WrpInputPacket packet;
  Bytes wire;
};

TEST(InputPacketEncode, WritesEachLayoutByteForByte) {
  const TouchSlotCommand lifted{.slot = 300, .tracking_id = -1, .x = 0x01020304, .y = 0x0A0B0C0D, .pressure = 0};
  const TouchSlotCommand down{.slot = 1, .tracking_id = 7, .x = 65535, .y = 0, .pressure = 1000};
  const EncodeCase cases[] = {
      {"empty multitouch", P::Multitouch{{}, true}, bytes({0x01})},
      {"multitouch, slot keeps its low 8 bits, normalized in every slot", P::Multitouch{{lifted, down}, true},
       bytes({0x01, 44, 1,    0,    0, 0xFF, 0xFF, 0xFF, 0xFF, 4,    3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A,  //
              1,    1,  0xE8, 0x03, 7, 0,    0,    0,    0xFF, 0xFF, 0, 0, 0, 0,    0,    0})},
      {"multitouch in pixels", P::Multitouch{{down}, false},
       bytes({0x01, 1, 0, 0xE8, 0x03, 7, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0})},
      {"HID key without lock flags", P::HidKey{0x04E0, true, 0x05, 0}, bytes({0x02, 0xE0, 0x04, 1, 0x05})},
      {"HID key with lock flags", P::HidKey{0x0028, false, 0, 4}, bytes({0x02, 0x28, 0x00, 0, 0, 4})},
      {"nav, code unchecked", P::Nav{9}, bytes({0x03, 9})},
      {"text commit", P::TextCommit{"h\xC3\xA9"}, bytes({0x04, 3, 0, 'h', 0xC3, 0xA9})},
      {"empty text commit", P::TextCommit{""}, bytes({0x04, 0, 0})},
      {"gamepad", P::Gamepad{0x01020304, -1, 2, -32768, 32767, 0xFFFF, 5},
       bytes({0x05, 4, 3, 2, 1, 0xFF, 0xFF, 2, 0, 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 5, 0})},
      {"pointer", P::Pointer{true, 0x11, -2, 65535}, bytes({0x06, 1, 0x11, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0})},
      {"wheel", P::Wheel{true, 1.0f, -2.5f}, bytes({0x07, 1, 0, 0, 0x80, 0x3F, 0, 0, 0x20, 0xC0})},
      {"release all", P::ReleaseAll{}, bytes({0x0A})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.packet.encode(), c.wire) << c.name;
}

TEST(InputPacketEncode, TextCommitIsCutToWholeCharactersWithinTheLengthField) {
  const Bytes ascii = P{P::TextCommit{std::string(65536, 'a')}}.encode();
  ASSERT_EQ(ascii.size(), 3u + 65535u);
  EXPECT_EQ(ascii[1], 0xFF);
  EXPECT_EQ(ascii[2], 0xFF);

  // "é" (2 bytes) would straddle the 65535-byte limit: the whole character goes.
  std::string text(65534, 'a');
  text.append(
      "\xC3\xA9"
      "b");
  const Bytes cut = P{P::TextCommit{text}}.encode();
  ASSERT_EQ(cut.size(), 3u + 65534u);
  const auto back = P::decode(cut);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->get<P::TextCommit>()->text, std::string(65534, 'a'));
}

struct DecodeCase {
  const char* name;
  Bytes wire;
  std::optional<WrpInputPacket> value;  // nothing: the packet fails with `error`
  std::string error;
};

DecodeCase ok(const char* name, Bytes wire, WrpInputPacket v) { return {name, std::move(wire), std::move(v), {}}; }
DecodeCase bad(const char* name, Bytes wire, std::string error) {
  return {name, std::move(wire), std::nullopt, std::move(error)};
}

TEST(InputPacketDecode, ValuesAndFaultTexts) {
  const Bytes slot_flag0 = bytes({3, 0, 1, 0, 2, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0});
  Bytes slot_flag1 = slot_flag0;
  slot_flag1[1] = 1;
  Bytes slot_flag_fe = slot_flag0;
  slot_flag_fe[1] = 0xFE;
  const TouchSlotCommand slot{.slot = 3, .tracking_id = 2, .x = 10, .y = 20, .pressure = 1};
  const DecodeCase cases[] = {
      bad("empty", {}, "empty input packet"),
      ok("opcode alone", bytes({0x01}), P::Multitouch{{}, false}),
      ok("32 slots", padded(bytes({0x01}), 512), P::Multitouch{std::vector<TouchSlotCommand>(32), false}),
      bad("33 slots", padded(bytes({0x01}), 528),
          "multitouch payload length must be a multiple of 16 bytes (<= 32 slots)"),
      bad("partial slot", padded(bytes({0x01}), 15),
          "multitouch payload length must be a multiple of 16 bytes (<= 32 slots)"),
      bad("slot and a byte", padded(bytes({0x01}), 17),
          "multitouch payload length must be a multiple of 16 bytes (<= 32 slots)"),
      ok("normalized when any slot says so", bytes({0x01}) + slot_flag0 + slot_flag1 + slot_flag0,
         P::Multitouch{{slot, slot, slot}, true}),
      ok("only bit 0 of the flags counts", bytes({0x01}) + slot_flag_fe + slot_flag_fe,
         P::Multitouch{{slot, slot}, false}),
      bad("HID key of 4 bytes", bytes({0x02, 4, 0, 1}), "truncated HID key packet"),
      ok("HID key of 5 bytes", bytes({0x02, 4, 0, 1, 2}), P::HidKey{4, true, 2, 0}),
      ok("HID key, pressed byte 2", bytes({0x02, 4, 0, 2, 0}), P::HidKey{4, true, 0, 0}),
      ok("HID key of 7 bytes ignores the last", bytes({0x02, 4, 0, 0, 0, 4, 9}), P::HidKey{4, false, 0, 4}),
      bad("nav without code", bytes({0x03}), "missing nav action code"),
      ok("nav 1", bytes({0x03, 1}), P::Nav{1}),
      ok("nav 8", bytes({0x03, 8}), P::Nav{8}),
      ok("nav 5 with trailing bytes", bytes({0x03, 5, 7, 7}), P::Nav{5}),
      bad("nav 0", bytes({0x03, 0}), "unknown nav action code 0"),
      bad("nav 9", bytes({0x03, 9}), "unknown nav action code 9"),
      bad("text of 2 bytes", bytes({0x04, 0}), "truncated text commit header"),
      ok("empty text", bytes({0x04, 0, 0}), P::TextCommit{""}),
      ok("text with trailing bytes", bytes({0x04, 2, 0, 'h', 'i', 0xFF}), P::TextCommit{"hi"}),
      bad("text shorter than its length", bytes({0x04, 5, 0, 'a', 'b', 'c', 'd'}), "truncated text commit body"),
      bad("invalid UTF-8", bytes({0x04, 2, 0, 0xC3, 0x28}), "invalid UTF-8 in text commit"),
      bad("surrogate in UTF-8", bytes({0x04, 3, 0, 0xED, 0xA0, 0x80}), "invalid UTF-8 in text commit"),
      bad("overlong UTF-8", bytes({0x04, 2, 0, 0xC0, 0xAF}), "invalid UTF-8 in text commit"),
      bad("gamepad of 16 bytes", padded(bytes({0x05}), 15), "truncated gamepad packet"),
      ok("gamepad of 17 bytes, sticks signed",
         bytes({0x05, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0x80, 1, 0, 0xFF, 0x7F, 9, 0, 0xFF, 0xFF}),
         P::Gamepad{1, -1, -32768, 1, 32767, 9, 65535}),
      bad("pointer of 10 bytes", padded(bytes({0x06}), 9), "truncated pointer packet"),
      ok("pointer of 11 bytes, position signed", bytes({0x06, 3, 1, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}),
         P::Pointer{true, 1, -1, 2}),
      bad("wheel of 9 bytes", padded(bytes({0x07}), 8), "truncated wheel packet"),
      ok("wheel of 10 bytes", bytes({0x07, 0, 0, 0, 0xC0, 0x3F, 0, 0, 0x80, 0xBF}), P::Wheel{false, 1.5f, -1.0f}),
      ok("release all", bytes({0x0A}), P::ReleaseAll{}),
      ok("release all with trailing bytes", bytes({0x0A, 1, 2}), P::ReleaseAll{}),
      bad("opcode 0x00", bytes({0x00}), "unsupported input opcode 0x00"),
      bad("opcode 0x08", bytes({0x08, 0, 0}), "unsupported input opcode 0x08"),
      bad("opcode 0x09", bytes({0x09}), "unsupported input opcode 0x09"),
      bad("opcode 0x0b", bytes({0x0B}), "unsupported input opcode 0x0b"),
      bad("opcode 0x10", padded(bytes({0x10}), 30), "unsupported input opcode 0x10"),
      bad("opcode 0xff", bytes({0xFF}), "unsupported input opcode 0xff"),
  };
  for (const auto& c : cases) {
    const auto got = P::decode(c.wire);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, *c.value) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind, wevi_proto::WrpErrorKind::Protocol) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
  }
}

TEST(InputPacketDecode, DecodingAnEncodedPacketGivesItBack) {
  std::vector<TouchSlotCommand> ten;
  for (std::uint32_t s = 0; s < 10; ++s) ten.push_back({.slot = s, .tracking_id = -1, .x = 0, .y = 0, .pressure = 0});
  const WrpInputPacket packets[] = {
      P::Multitouch{ten, true},
      P::Multitouch{{{.slot = 255,
                      .tracking_id = std::numeric_limits<std::int32_t>::min(),
                      .x = 4294967295u,
                      .y = 1,
                      .pressure = 65535}},
                    false},
      P::HidKey{0xE7, false, 0xFF, 0},
      P::HidKey{0xFFFF, true, 0x80, 0xFF},
      P::Nav{1},
      P::Nav{8},
      P::TextCommit{"\xE4\xBD\xA0\xE5\xA5\xBD, world"},
      P::TextCommit{std::string(65535, 'x')},
      P::Gamepad{0xFFFFFFFF, -32768, 32767, 0, -1, 0, 65535},
      P::Pointer{false, 0x1F, 65535, 0},
      P::Wheel{false, -0.25f, 3e38f},
      P::ReleaseAll{},
  };
  for (const auto& p : packets) {
    const auto back = P::decode(p.encode());
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, p);
  }
}

}  // namespace
