// Segment layouts and the lengths accepted on receipt.
#include <gtest/gtest.h>

#include "zivara/udp_stream/segment.hpp"

namespace us = wevi_zivara::udp_stream;

namespace {

us::Bytes raw(std::uint8_t type, std::size_t len) {
  us::Bytes b(len, 0);
  if (len >= 3) {
    b[0] = 'W';
    b[1] = 'V';
    b[2] = type;
  }
  return b;
}

TEST(Segment, DataPacketLayout) {
  const us::Bytes abc{'a', 'b', 'c'};
  const auto d = us::encode_data_packet(1, 0x0102030405060708ull, 5, 7, 5, abc);
  const us::Bytes want{'W', 'V', 18, 1, 8, 7, 6, 5, 4, 3, 2, 1, 5, 0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(d, want);
}

TEST(Segment, ControlPacketLayouts) {
  const auto ack = us::encode_ack_packet(0, 9, 11, 12, 0x80000001u);
  ASSERT_EQ(ack.size(), 24u);
  EXPECT_EQ(ack[2], us::kTypeAck);
  EXPECT_EQ(us::get_u32(ack.data() + 12), 11u);
  EXPECT_EQ(us::get_u32(ack.data() + 16), 12u);
  EXPECT_EQ(us::get_u32(ack.data() + 20), 0x80000001u);
  const auto fin = us::encode_fin_packet(1, 9, 42);
  ASSERT_EQ(fin.size(), 16u);
  EXPECT_EQ(fin[2], us::kTypeFin);
  EXPECT_EQ(fin[3], 1);
  EXPECT_EQ(us::get_u32(fin.data() + 12), 42u);

  const auto bare = us::encode_syn_packet(77, std::nullopt);
  ASSERT_EQ(bare.size(), 28u);
  EXPECT_EQ(bare[2], us::kTypeSyn);
  EXPECT_EQ(bare[3], us::kDirController);
  EXPECT_EQ(us::segment_stream_id(bare), 77u);
  for (std::size_t i = 12; i < 28; ++i) EXPECT_EQ(bare[i], 0) << i;
  us::Cookie c;
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto with = us::encode_syn_packet(77, c);
  EXPECT_EQ(with[12], 12);
  EXPECT_EQ(with[13] | with[14] | with[15], 0);
  EXPECT_TRUE(std::equal(c.begin(), c.end(), with.begin() + 16));
  const auto answer = us::encode_syn_answer(77, us::kSynChallenge, c);
  ASSERT_EQ(answer.size(), 28u);
  EXPECT_EQ(answer[2], us::kTypeSynAnswer);
  EXPECT_EQ(answer[3], us::kDirHost);
  EXPECT_EQ(answer[12], us::kSynChallenge);
  EXPECT_TRUE(std::equal(c.begin(), c.end(), answer.begin() + 16));
}

TEST(Segment, AcceptedLengthsOnReceipt) {
  struct Case {
    std::uint8_t type;
    std::size_t len;
    bool parsed;
  };
  const Case cases[] = {
      {us::kTypeData, 24, false},
      {us::kTypeData, 25, true},
      {us::kTypeData, 2184, true},
      {us::kTypeData, 2185, false},
      {us::kTypeAck, 23, false},
      {us::kTypeAck, 24, true},
      {us::kTypeFin, 15, false},
      {us::kTypeFin, 16, true},
      {us::kTypeSynAnswer, 28, false},
      {us::kTypeSyn, 28, false},
      {us::kTypeReservedStream, 24, false},
      {4, 64, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(us::parse_inbound_segment(raw(c.type, c.len)).has_value(), c.parsed) << int(c.type) << "/" << c.len;
}

TEST(Segment, ParsedFields) {
  const us::Bytes pl(2160, 0x33);
  auto d = us::parse_inbound_segment(us::encode_data_packet(1, 3, 0xFFFFFFFFu, 4, 6, pl));
  ASSERT_TRUE(d);
  const auto& data = std::get<us::DataEvent>(*d);
  EXPECT_EQ(data.seq, 0xFFFFFFFFu);
  EXPECT_EQ(data.ack, 4u);
  EXPECT_EQ(data.sack, 6u);
  EXPECT_EQ(data.payload, pl);
  auto f = us::parse_inbound_segment(us::encode_fin_packet(1, 3, 9));
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<us::FinEvent>(*f).seq, 9u);
}

TEST(Segment, SequenceComparisonWraps) {
  EXPECT_TRUE(us::seq_before(0xFFFFFFFEu, 1));
  EXPECT_FALSE(us::seq_before(1, 0xFFFFFFFEu));
  EXPECT_EQ(us::seq_diff(2, 0xFFFFFFFFu), 3);
  EXPECT_FALSE(us::seq_before(5, 5));
}

}  // namespace
