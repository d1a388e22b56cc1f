// Real H.264 and HEVC made by Debian's ffmpeg (libx264, libx265) pass
// through the inbound ingest and the store's decoder hand-out; what a
// decoder loop is handed decodes without error in ffmpeg, also when units
// were lost on the way and later key frames came without parameter sets.
#include <gtest/gtest.h>

#include "annex_b_units.hpp"
#include "local_client.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace wevi_test::client_media;
using namespace std::chrono_literals;
using wevi_proto::wire::VideoFrameCodec;

class EncodedVideoTest : public testing::TestWithParam<EncodedCodec> {};

TEST_P(EncodedVideoTest, DecoderLoopOutputDecodesAfterLossAndStrippedParameterSets) {
  const EncodedCodec& codec = GetParam();
  wevi_test::TempDir dir;
  const auto units = encode_test_pattern(codec, 3, dir.path() / "source.bin");
  ASSERT_GE(units.size(), 90u);

  LocalClient local;
  auto& store = *local.client->frame_store;
  const auto received = dir.path() / (std::string("received.") + codec.name);
  std::ofstream out(received, std::ios::binary);
  std::uint32_t last = 0;
  std::size_t handed = 0, key_requests = 0;
  std::vector<bool> seen(units.size() + 1, false);
  auto drain = [&] {
    for (;;) {
      auto p = store.encode_next_h264_packet(last);
      key_requests += p.request_keyframe;
      if (p.packet.empty()) return;
      ASSERT_GT(p.seq, last) << "units come in increasing order";
      out.write(reinterpret_cast<const char*>(p.packet.data() + 20),
                static_cast<std::streamsize>(p.packet.size() - 20));
      seen[p.seq] = true;
      last = p.seq;
      ++handed;
    }
  };
  bool first_key = true;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint32_t seq = static_cast<std::uint32_t>(i + 1);
    local.clock.advance(33ms);
    if (seq >= 40 && seq <= 42) {  // lost on the way
      drain();
      continue;
    }
    Bytes unit = units[i].bytes;
    if (units[i].has_params && !first_key) unit = without_params(unit, codec.hevc);
    if (units[i].has_params) first_key = false;
    cl::ingest_inbound_video_packet(
        *local.client,
        video_packet(codec.hevc ? VideoFrameCodec::HevcAnnexB : VideoFrameCodec::H264AnnexB, 320, 240, seq, unit));
    drain();
  }
  out.close();
  // Key frames carry parameter sets in what the encoder wrote.
  std::size_t next_key = 0;
  for (std::size_t i = 42; i < units.size() && !next_key; ++i)
    if (units[i].has_params) next_key = i + 1;
  ASSERT_GT(next_key, 43u);
  EXPECT_GE(key_requests, 1u) << "the gap asked for a key frame";
  EXPECT_FALSE(seen[43]) << "the unit behind the gap waits for the next key frame";
  EXPECT_TRUE(seen[next_key]) << "the next key frame starts the stream again";
  EXPECT_EQ(handed, units.size() - (next_key - 40));

  EXPECT_EQ(ffmpeg_decode_problems(received), "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncodedVideoTest, testing::ValuesIn(kEncodedCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
