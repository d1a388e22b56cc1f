// Real H.264 and HEVC made by Debian's ffmpeg (libx264, libx265) pass
// through the inbound ingest and the store's decoder hand-out; what a
// decoder loop is handed decodes without error in ffmpeg, also when units
// were lost on the way and later key frames came without parameter sets.
#include <gtest/gtest.h>

#include <fstream>

#include "local_client.hpp"
#include "support/peers.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace wevi_test::client_media;
using namespace std::chrono_literals;
using wevi_proto::wire::VideoFrameCodec;

struct Codec {
  const char* name;
  bool hevc;
  std::vector<std::string> encode_args;
};

const Codec kCodecs[] = {
    {"h264",
     false,
     {"-c:v", "libx264", "-x264-params", "keyint=30:min-keyint=30:scenecut=0", "-bsf:v",
      "h264_mp4toannexb,h264_metadata=aud=insert", "-f", "h264"}},
    {"hevc",
     true,
     {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=30:min-keyint=30:scenecut=0:open-gop=0", "-bsf:v",
      "hevc_mp4toannexb,hevc_metadata=aud=insert", "-f", "hevc"}},
};

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// NAL type of the unit starting at `at` (just after a start code).
unsigned nal_type(const Bytes& b, std::size_t at, bool hevc) { return hevc ? (b[at] >> 1) & 0x3F : b[at] & 0x1F; }

struct Nal {
  std::size_t begin;  // start code included
  std::size_t end;
  unsigned type;
};

std::vector<Nal> nals_of(const Bytes& b, bool hevc) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
  std::vector<Nal> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t s = starts[k];
    const std::size_t payload = b[s + 2] == 1 ? s + 3 : s + 4;
    out.push_back({s, k + 1 < starts.size() ? starts[k + 1] : b.size(), nal_type(b, payload, hevc)});
  }
  return out;
}

// Access units split at access unit delimiters (H.264 type 9, HEVC type 35),
// each with whether it holds parameter sets.
std::vector<std::pair<Bytes, bool>> access_units(const Bytes& stream, bool hevc) {
  const unsigned aud = hevc ? 35 : 9;
  std::vector<std::pair<Bytes, bool>> units;  // (bytes, has parameter sets)
  for (const auto& n : nals_of(stream, hevc)) {
    if (n.type == aud || units.empty()) units.emplace_back(Bytes{}, false);
    auto& u = units.back();
    u.first.insert(u.first.end(), stream.begin() + n.begin, stream.begin() + n.end);
    if (hevc ? (n.type >= 32 && n.type <= 34) : (n.type == 7 || n.type == 8)) u.second = true;
  }
  return units;
}

Bytes without_params(const Bytes& unit, bool hevc) {
  Bytes out;
  for (const auto& n : nals_of(unit, hevc)) {
    const bool param = hevc ? (n.type >= 32 && n.type <= 34) : (n.type == 7 || n.type == 8);
    if (!param) out.insert(out.end(), unit.begin() + n.begin, unit.begin() + n.end);
  }
  return out;
}

class EncodedVideoTest : public testing::TestWithParam<Codec> {};

TEST_P(EncodedVideoTest, DecoderLoopOutputDecodesAfterLossAndStrippedParameterSets) {
  const Codec& codec = GetParam();
  wevi_test::TempDir dir;
  const auto source = dir.path() / "source.bin";
  std::vector<std::string> args = wevi_test::ffmpeg_test_pattern(3);
  args.insert(args.end(), codec.encode_args.begin(), codec.encode_args.end());
  args.push_back(source.string());
  wevi_test::Peer encode(args);
  ASSERT_TRUE(encode.started()) << encode.describe();
  ASSERT_EQ(encode.wait_exit(), 0) << encode.describe();
  const auto units = access_units(read_file(source), codec.hevc);
  ASSERT_GE(units.size(), 90u);

  LocalClient local;
  auto& store = *local.client->frame_store;
  const auto received = dir.path() / "received.bin";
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
    Bytes unit = units[i].first;
    if (units[i].second && !first_key) unit = without_params(unit, codec.hevc);
    if (units[i].second) first_key = false;
    cl::ingest_inbound_video_packet(
        *local.client,
        video_packet(codec.hevc ? VideoFrameCodec::HevcAnnexB : VideoFrameCodec::H264AnnexB, 320, 240, seq, unit));
    drain();
  }
  out.close();
  // Key frames carry parameter sets in what the encoder wrote.
  std::size_t next_key = 0;
  for (std::size_t i = 42; i < units.size() && !next_key; ++i)
    if (units[i].second) next_key = i + 1;
  ASSERT_GT(next_key, 43u);
  EXPECT_GE(key_requests, 1u) << "the gap asked for a key frame";
  EXPECT_FALSE(seen[43]) << "the unit behind the gap waits for the next key frame";
  EXPECT_TRUE(seen[next_key]) << "the next key frame starts the stream again";
  EXPECT_EQ(handed, units.size() - (next_key - 40));

  wevi_test::Peer decode({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-xerror", "-f", codec.name, "-i",
                          received.string(), "-f", "null", "-"});
  ASSERT_TRUE(decode.started()) << decode.describe();
  EXPECT_EQ(decode.wait_exit(), 0) << decode.describe();
  EXPECT_EQ(decode.log(), "") << "ffmpeg reported decoding problems";
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncodedVideoTest, testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
