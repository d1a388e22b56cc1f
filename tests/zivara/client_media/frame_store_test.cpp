// The latest-frame store on an injected clock: pruning around key frames,
// the queue bounds, parameter-set repair, the decoder hand-out with its gap
// waits and key-frame limiter, bootstrap and arrival rhythm.
#include <gtest/gtest.h>

#include "zivara/client/frame_store.hpp"

namespace {

using namespace std::chrono_literals;
namespace cl = wevi_zivara::client;
using cl::Bytes;

// NAL units of H.264 by type, behind 4-byte start codes.
Bytes nal(std::uint8_t header, std::initializer_list<std::uint8_t> body = {0xAA}) {
  Bytes b{0, 0, 0, 1, header};
  for (std::uint8_t v : body) b.push_back(v);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kSps = nal(0x67, {0x42, 0x01});
const Bytes kPps = nal(0x68, {0xCE, 0x02});
const Bytes kIdr = nal(0x65, {0x88, 0x84});
const Bytes kSlice = nal(0x41, {0x9A});

cl::EncodedH264Frame unit(std::uint32_t seq, bool key, Bytes data = {}) {
  cl::EncodedH264Frame f;
  if (data.empty()) data = key ? cat({kSps, kPps, kIdr}) : kSlice;
  f.data = std::make_shared<const Bytes>(std::move(data));
  f.width = 64;
  f.height = 48;
  f.seq = seq;
  return f;
}

class FrameStoreTest : public testing::Test {
 protected:
  // The seqs a decoder loop starting now is handed, in order.
  std::vector<std::uint32_t> queued_seqs() {
    std::vector<std::uint32_t> seqs;
    std::uint32_t after = 0;
    for (int guard = 0; guard < 200; ++guard) {
      auto p = store_.encode_next_h264_packet(after);
      if (p.packet.empty()) break;
      seqs.push_back(p.seq);
      after = p.seq;
    }
    return seqs;
  }
  wevi_zivara::rt::ManualClock clock_;
  cl::LatestZivaraFrameStore store_{clock_};
};

TEST_F(FrameStoreTest, KeyFrameKeepsDeltasWithinItsWindowAndResetsOnAFarNewerUnit) {
  store_.store_h264(unit(990, true));
  store_.store_h264(unit(1001, false));
  store_.store_h264(unit(1003, false));
  store_.store_h264(unit(1000, true));
  EXPECT_EQ(store_.queue_size().first, 3u);
  auto first = store_.encode_next_h264_packet(0);
  EXPECT_EQ(first.seq, 0u) << "1000, 1001, 1003 is not contiguous";
  EXPECT_EQ(store_.encode_next_h264_packet(999).seq, 1000u);
  EXPECT_EQ(store_.encode_next_h264_packet(1000).seq, 1001u);

  const auto epoch = store_.reset_epoch();
  store_.store_h264(unit(1040, false));
  EXPECT_NE(store_.delivered_seq(), 0u);
  store_.store_h264(unit(1000, true));
  EXPECT_EQ(store_.queue_size().first, 1u) << "1040 is past 1000 + 32: the queue starts again";
  EXPECT_EQ(store_.delivered_seq(), 0u);
  EXPECT_EQ(store_.reset_epoch(), epoch + 1);
}

TEST_F(FrameStoreTest, OldDeltasAndRepeatedSequencesAreDroppedWithoutAWakeUp) {
  store_.store_h264(unit(10, true));
  auto signal = store_.frame_signal();
  (void)signal.borrow();
  const auto before = signal.borrow();
  store_.store_h264(unit(9, false));
  store_.store_h264(unit(10, false));
  EXPECT_EQ(signal.borrow(), before);
  EXPECT_EQ(store_.queue_size().first, 1u);
  store_.store_h264(unit(11, false));
  EXPECT_NE(signal.borrow(), before);
  EXPECT_EQ(store_.queue_size().first, 2u);
}

TEST_F(FrameStoreTest, QueueBoundsDropTheOldestFirst) {
  // A key frame and 95 deltas fill the queue; the next unit pushes the key frame out.
  for (std::uint32_t q = 1; q <= 96; ++q) store_.store_h264(unit(q, q == 1));
  EXPECT_EQ(store_.queue_size().first, cl::LatestZivaraFrameStore::kMaxQueuedUnits);
  EXPECT_TRUE(store_.has_ready_h264_after(0));
  store_.store_h264(unit(97, false));
  EXPECT_EQ(store_.queue_size().first, cl::LatestZivaraFrameStore::kMaxQueuedUnits);
  EXPECT_FALSE(store_.has_ready_h264_after(0)) << "the key frame is gone";

  // Big units: never more than 64 MiB queued, the oldest leave first.
  cl::LatestZivaraFrameStore big(clock_);
  Bytes slice = kSlice;
  slice.resize(9u << 20, 0x55);
  for (std::uint32_t s = 1; s <= 10; ++s) big.store_h264(unit(s, false, slice));
  const auto [units, bytes] = big.queue_size();
  EXPECT_LE(bytes, cl::LatestZivaraFrameStore::kMaxQueuedBytes);
  EXPECT_EQ(units, 7u);
  EXPECT_TRUE(big.has_ready_h264_after(9));
  EXPECT_FALSE(big.has_ready_h264_after(2));
}

TEST_F(FrameStoreTest, KeyFramesWithoutParameterSetsAreRepairedFromTheCache) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes expected;
  };
  const Case cases[] = {
      {"both missing", kIdr, cat({kSps, kPps, kIdr})},
      {"only PPS sent", cat({kPps, kIdr}), cat({kSps, kPps, kIdr})},
      {"bytes before the first start code", cat({{0xFF}, kIdr}), cat({kSps, kPps, {0, 0, 0, 1, 0xFF}, kIdr})},
  };
  for (const auto& c : cases) {
    cl::LatestZivaraFrameStore s(clock_);
    s.store_h264(unit(1, true, cat({kSps, kPps, kIdr})));
    s.store_h264(unit(40, true, c.key));
    auto p = s.encode_next_h264_packet(0);
    ASSERT_EQ(p.seq, 40u) << c.name;
    EXPECT_EQ(Bytes(p.packet.begin() + 20, p.packet.end()), c.expected) << c.name;
    EXPECT_EQ(p.packet[16], 1) << c.name << ": the key-frame flag";
  }
  // Parameter sets alone are cached, not queued; an IDR slice marks a key
  // frame even when the host did not; without a cache nothing is added.
  cl::LatestZivaraFrameStore s(clock_);
  s.store_h264(unit(1, false, cat({kSps, kPps})));
  EXPECT_EQ(s.queue_size().first, 0u);
  s.store_h264(unit(2, false, kIdr));
  auto repaired = s.encode_next_h264_packet(0);
  EXPECT_EQ(Bytes(repaired.packet.begin() + 20, repaired.packet.end()), cat({kSps, kPps, kIdr}));
  cl::LatestZivaraFrameStore bare(clock_);
  bare.store_h264(unit(5, false, kIdr));
  auto p = bare.encode_next_h264_packet(0);
  ASSERT_EQ(p.seq, 5u);
  EXPECT_EQ(Bytes(p.packet.begin() + 20, p.packet.end()), kIdr);
}

TEST_F(FrameStoreTest, HevcUnitsAreClassifiedAndRepairedWithAllThreeSets) {
  const Bytes vps = nal(0x40, {0x01, 0x0C}), sps = nal(0x42, {0x01, 0x01}), pps = nal(0x44, {0x01, 0xC1});
  const Bytes idr = nal(0x26, {0x01, 0xAF});  // type 19, IDR_W_RADL
  auto hevc = [](std::uint32_t seq, Bytes d) {
    auto u = unit(seq, false, std::move(d));
    u.hevc = true;
    return u;
  };
  store_.store_h264(hevc(1, cat({vps, sps, pps, idr})));
  store_.store_h264(hevc(50, idr));
  auto p = store_.encode_next_h264_packet(0);
  ASSERT_EQ(p.seq, 50u);
  EXPECT_EQ(p.packet[16], 3) << "key frame and HEVC";
  EXPECT_EQ(Bytes(p.packet.begin() + 20, p.packet.end()), cat({vps, sps, pps, idr}));
}

TEST_F(FrameStoreTest, HandOutFollowsTheChainAndWaitsAtGaps) {
  store_.store_h264(unit(10, true));
  store_.store_h264(unit(11, false));
  store_.store_h264(unit(13, false));
  // A fresh reader with a broken chain gets nothing and one key-frame request per 180 ms.
  auto fresh = store_.encode_next_h264_packet(0);
  EXPECT_TRUE(fresh.packet.empty());
  EXPECT_TRUE(fresh.request_keyframe);
  EXPECT_FALSE(store_.encode_next_h264_packet(0).request_keyframe);
  clock_.advance(180ms);
  EXPECT_TRUE(store_.encode_next_h264_packet(0).request_keyframe);

  struct Case {
    const char* name;
    bool long_wait;
    std::uint32_t reassembling;
    std::chrono::milliseconds due;
  };
  const Case cases[] = {
      {"one unit waiting", false, 0, 10ms},
      {"12 reassembling on UDP", false, 12, 35ms},
      {"long gap wait", true, 0, 160ms},
  };
  for (const auto& c : cases) {
    wevi_zivara::rt::ManualClock clock;
    cl::LatestZivaraFrameStore s(clock);
    s.set_long_gap_wait(c.long_wait);
    s.set_reassembling_seq(c.reassembling);
    s.store_h264(unit(10, true));
    s.store_h264(unit(11, false));
    s.store_h264(unit(13, false));
    clock.advance(c.due - 1ms);
    auto early = s.encode_next_h264_packet(11);
    EXPECT_TRUE(early.packet.empty()) << c.name;
    EXPECT_EQ(early.seq, 11u) << c.name;
    EXPECT_FALSE(early.request_keyframe) << c.name;
    clock.advance(1ms);
    EXPECT_TRUE(s.encode_next_h264_packet(11).request_keyframe) << c.name;
  }
  // Two units behind the gap ask at once.
  cl::LatestZivaraFrameStore s(clock_);
  s.store_h264(unit(10, true));
  s.store_h264(unit(13, false));
  s.store_h264(unit(14, false));
  EXPECT_TRUE(s.encode_next_h264_packet(11).request_keyframe);
}

TEST_F(FrameStoreTest, ContiguousChainIsHandedOutInOrderAndUnitsStayQueued) {
  for (std::uint32_t q = 10; q <= 12; ++q) store_.store_h264(unit(q, q == 10));
  EXPECT_TRUE(store_.has_ready_h264_after(0));
  EXPECT_EQ(queued_seqs(), (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(store_.delivered_seq(), 12u);
  // A second reader with an older sequence still gets them.
  EXPECT_EQ(store_.encode_next_h264_packet(10).seq, 11u);
  EXPECT_EQ(store_.delivered_seq(), 12u) << "never falls";
  // A newer key frame is jumped to; a reader far ahead starts again.
  store_.store_h264(unit(20, true));
  EXPECT_EQ(store_.encode_next_h264_packet(11).seq, 20u);
  EXPECT_EQ(store_.encode_next_h264_packet(5000).seq, 20u);
  // The decoder packet layout.
  auto p = store_.encode_next_h264_packet(0);
  ASSERT_GE(p.packet.size(), 20u);
  EXPECT_EQ(std::string(p.packet.begin(), p.packet.begin() + 4), "H264");
  EXPECT_EQ(p.packet[4], 64);
  EXPECT_EQ(p.packet[8], 48);
  EXPECT_EQ(p.packet[12], 20);
}

// The uncopied hand-out answers as the packet one does: the same units in
// the same order, the same key-frame wishes, and head plus unit bytes equal
// to the packet.
TEST_F(FrameStoreTest, UnitHandOutMatchesThePacketHandOut) {
  struct Step {
    const char* name;
    std::uint32_t seq;  // 0: nothing stored before this hand-out
    bool key, hevc;
    std::uint32_t width, height;
  };
  const Step steps[] = {
      {"nothing stored", 0, false, false, 64, 48},
      {"key frame", 7, true, false, 1920, 1080},
      {"next delta", 8, false, false, 70000, 3},
      {"gap after 8", 10, false, false, 64, 48},
      {"hevc key frame", 300, true, true, 0x01020304, 0xA0B0C0D0},
  };
  cl::LatestZivaraFrameStore packets(clock_), units(clock_);
  std::uint32_t after = 0;
  for (const auto& s : steps) {
    if (s.seq != 0) {
      auto u = unit(s.seq, s.key);
      u.keyframe = s.key;
      u.hevc = s.hevc;
      if (s.hevc) u.data = std::make_shared<const Bytes>(nal(0x26, {0x01, 0xAF}));
      u.width = s.width;
      u.height = s.height;
      packets.store_h264(u);
      units.store_h264(u);
    }
    clock_.advance(200ms);  // past gap waits and the limiter
    const auto p = packets.encode_next_h264_packet(after);
    const auto n = units.next_h264_unit(after);
    EXPECT_EQ(n.seq, p.seq) << s.name;
    EXPECT_EQ(n.request_keyframe, p.request_keyframe) << s.name;
    ASSERT_EQ(n.unit.has_value(), !p.packet.empty()) << s.name;
    if (!n.unit) continue;
    const auto head = cl::LatestZivaraFrameStore::magic_h264_head(*n.unit);
    Bytes joined(head.begin(), head.end());
    joined.insert(joined.end(), n.unit->data->begin(), n.unit->data->end());
    EXPECT_EQ(joined, p.packet) << s.name;
    EXPECT_EQ(units.delivered_seq(), packets.delivered_seq()) << s.name;
    after = n.seq;
  }
}

TEST_F(FrameStoreTest, BootstrapKeyFrameIsWantedForNoChainOrAChainOf17) {
  EXPECT_TRUE(store_.needs_bootstrap_keyframe());
  store_.store_h264(unit(100, true));
  for (std::uint32_t q = 101; q <= 115; ++q) store_.store_h264(unit(q, false));
  EXPECT_FALSE(store_.needs_bootstrap_keyframe()) << "16 units";
  store_.store_h264(unit(116, false));
  EXPECT_TRUE(store_.needs_bootstrap_keyframe()) << "17 units";
}

TEST_F(FrameStoreTest, StillFramesAndResubscribeSwitchModes) {
  store_.store_h264(unit(1, true));
  auto rgba = std::make_shared<const Bytes>(Bytes(2 * 2 * 4, 7));
  store_.store(cl::DecodedZivaraFrame{rgba, 2, 2, 8, 0});
  EXPECT_FALSE(store_.has_h264_frames());
  EXPECT_EQ(store_.latest_seq(), 8u);
  EXPECT_TRUE(store_.encode_live_packet(8).empty());
  auto live = store_.encode_live_packet(7);
  EXPECT_EQ(live.size(), 12u + 16u);
  EXPECT_EQ(live[8], 8);
  // The uncopied form: the same head, the store's own pixels.
  EXPECT_FALSE(store_.still_after(8).has_value());
  const auto still = store_.still_after(7);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->rgba.get(), rgba.get());
  const auto head = cl::LatestZivaraFrameStore::still_head(*still);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), live.begin()));
  EXPECT_EQ(head, (std::array<std::uint8_t, 12>{2, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0}));

  store_.prepare_for_resubscribe(false);
  EXPECT_TRUE(store_.latest().has_value()) << "still streams keep their picture";
  store_.prepare_for_resubscribe(true);
  EXPECT_FALSE(store_.latest().has_value());
  EXPECT_TRUE(store_.has_h264_frames());
  EXPECT_FALSE(store_.latest_seq().has_value());
}

TEST_F(FrameStoreTest, ArrivalRhythmKeepsTheLast32GapsAndIgnoresLongPauses) {
  EXPECT_FALSE(store_.frame_age_and_p95_interval_ms().has_value());
  store_.record_arrival_now();
  EXPECT_EQ(store_.frame_age_and_p95_interval_ms()->second, 33u) << "no gap yet";
  for (int k = 1; k <= 20; ++k) {
    clock_.advance(std::chrono::milliseconds(10 * k));
    store_.record_arrival_now();
  }
  EXPECT_EQ(store_.frame_age_and_p95_interval_ms()->second, 200u);
  clock_.advance(10'001ms);
  store_.record_arrival_now();
  clock_.advance(40ms);
  auto [age, p95] = *store_.frame_age_and_p95_interval_ms();
  EXPECT_EQ(age, 40u);
  EXPECT_EQ(p95, 200u) << "the long pause is not a gap";
  store_.reset_arrival();
  EXPECT_FALSE(store_.frame_age_and_p95_interval_ms().has_value());
}

}  // namespace
