#include <gtest/gtest.h>

#include "bytes_util.hpp"
#include "proto/wire/term_packet.hpp"
#include "proto/wire/tunnel_packet.hpp"

namespace {

using namespace wevi_proto::wire;
using wire_test::bytes;
using wire_test::padded;
using wire_test::operator+;

template <class R>
void expect_fault(const R& got, const std::string& text) {
  ASSERT_FALSE(got.has_value()) << text;
  EXPECT_EQ(got.error().message, text);
}

TEST(TermData, EncodeCapsTheChunkAndDecodeViewsIt) {
  const Bytes data(40000, 0x61);
  const Bytes packet = encode_term_data(0x0102, 0x1122334455667788ull, data);
  ASSERT_EQ(packet.size(), 11u + 32768u);
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 11),
            bytes({0x20, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  const auto got = decode_term_data(packet);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->term_num, 0x0102);
  EXPECT_EQ(got->offset, 0x1122334455667788ull);
  EXPECT_EQ(got->data.data(), packet.data() + 11);
  EXPECT_EQ(got->data.size(), 32768u);

  const auto empty = decode_term_data(padded(bytes({0x20}), 10));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->data.empty());
  EXPECT_EQ(encode_term_data(1, 0, {}), bytes({0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(TermData, Faults) {
  expect_fault(decode_term_data(padded(bytes({0x20}), 9)), "invalid terminal data frame");
  expect_fault(decode_term_data(padded(bytes({0x30}), 20)), "invalid terminal data frame");
  expect_fault(decode_term_data(padded(bytes({0x20}), 10 + 32769)), "terminal data chunk exceeds 32 KiB limit");
  EXPECT_TRUE(decode_term_data(padded(bytes({0x20}), 10 + 32768)).has_value());
}

TEST(TermControl, DecodeFixedPackets) {
  const auto resize = TermResizePacket::decode(bytes({0x21, 1, 0, 80, 0, 24, 0, 0x80, 0x07, 0x38, 0x04, 0xFF}));
  EXPECT_EQ(resize, (TermResizePacket{1, 80, 24, 1920, 1080}));
  expect_fault(TermResizePacket::decode(padded(bytes({0x21}), 9)), "invalid terminal resize packet");
  expect_fault(TermResizePacket::decode(padded(bytes({0x22}), 10)), "invalid terminal resize packet");

  const auto ack = TermAckPacket::decode(bytes({0x22, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 1, 0}));
  EXPECT_EQ(ack, (TermAckPacket{2, 0x8000000000000001ull, 0x10000}));
  expect_fault(TermAckPacket::decode(padded(bytes({0x22}), 13)), "invalid terminal flow-control ack packet");
  expect_fault(TermAckPacket::decode(padded(bytes({0x21}), 14)), "invalid terminal flow-control ack packet");

  EXPECT_EQ(TermSignalPacket::decode(bytes({0x23, 7, 0, 5})), (TermSignalPacket{7, TermSignalCode::HangUp}));
  EXPECT_EQ(TermSignalPacket::decode(bytes({0x23, 7, 0, 1, 9})), (TermSignalPacket{7, TermSignalCode::Interrupt}));
  expect_fault(TermSignalPacket::decode(bytes({0x23, 7, 0})), "invalid terminal signal packet");
  expect_fault(TermSignalPacket::decode(bytes({0x24, 7, 0, 1})), "invalid terminal signal packet");
  expect_fault(TermSignalPacket::decode(bytes({0x23, 7, 0, 0})), "unknown terminal signal code 0");
  expect_fault(TermSignalPacket::decode(bytes({0x23, 7, 0, 6})), "unknown terminal signal code 6");
}

TEST(TermSignalName, AcceptedSpellings) {
  const struct {
    const char* name;
    std::optional<TermSignalCode> code;
  } cases[] = {
      {" sigint ", TermSignalCode::Interrupt},
      {"Int", TermSignalCode::Interrupt},
      {"ctrl_c", TermSignalCode::Interrupt},
      {"\tTERM\n", TermSignalCode::Terminate},
      {"sigkill", TermSignalCode::Kill},
      {"ctrl_z", TermSignalCode::Stop},
      {"TSTP", TermSignalCode::Stop},
      {"hup", TermSignalCode::HangUp},
      {"\xE3\x80\x80SIGHUP", TermSignalCode::HangUp},  // ideographic space trimmed
      {"", std::nullopt},
      {"SIGQUIT", std::nullopt},
      {"CTRL-C", std::nullopt},
      {"SIG INT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(term_signal_from_name(c.name), c.code) << c.name;
}

TEST(TunnelPackets, DataBoundsAndView) {
  const auto empty = decode_tunnel_data(bytes({0x30, 4, 3, 2, 1}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->stream_id, 0x01020304u);
  EXPECT_TRUE(empty->data.empty());
  const Bytes full = padded(bytes({0x30, 1, 0, 0, 0}), 32768, 7);
  const auto got = decode_tunnel_data(full);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data.data(), full.data() + 5);
  EXPECT_EQ(got->data.size(), 32768u);
  expect_fault(decode_tunnel_data(padded(bytes({0x30, 1, 0, 0, 0}), 32769)),
               "tcp tunnel data chunk exceeds 32 KiB limit");
  expect_fault(decode_tunnel_data(bytes({0x30, 1, 0, 0})), "invalid tcp tunnel data frame");
  expect_fault(decode_tunnel_data(bytes({0x31, 1, 0, 0, 0})), "invalid tcp tunnel data frame");
}

TEST(TunnelPackets, CreditAndClose) {
  EXPECT_EQ(TunnelAckPacket::decode(bytes({0x31, 1, 0, 0, 0, 0, 0x80, 0, 0, 0xAA})), (TunnelAckPacket{1, 0x8000}));
  expect_fault(TunnelAckPacket::decode(bytes({0x31, 1, 0, 0, 0, 0, 0x80, 0})), "invalid tcp tunnel credit ack packet");
  expect_fault(TunnelAckPacket::decode(bytes({0x32, 1, 0, 0, 0, 0, 0x80, 0, 0})),
               "invalid tcp tunnel credit ack packet");
  for (int flags : {1, 2, 3})
    EXPECT_EQ(TunnelClosePacket::decode(bytes({0x32, 9, 0, 0, 0, flags})),
              (TunnelClosePacket{9, static_cast<std::uint8_t>(flags)}));
  expect_fault(TunnelClosePacket::decode(bytes({0x32, 9, 0, 0, 0, 0})), "invalid tcp tunnel close flags");
  expect_fault(TunnelClosePacket::decode(bytes({0x32, 9, 0, 0, 0, 4})), "invalid tcp tunnel close flags");
  expect_fault(TunnelClosePacket::decode(bytes({0x32, 9, 0, 0, 0})), "invalid tcp tunnel close packet");
  expect_fault(TunnelClosePacket::decode(bytes({0x31, 9, 0, 0, 0, 1})), "invalid tcp tunnel close packet");
}

}  // namespace
