// Video over UDP without sockets: cutting and parity on the host, the
// sent-frame cache and its budget, and the controller's reassembler.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "zivara/udp_fast/reassembler.hpp"
#include "zivara/udp_fast/rtx_cache.hpp"
#include "zivara/udp_fast/video_fec.hpp"

namespace uf = wevi_zivara::udp_fast;
using namespace std::chrono_literals;
using uf::Bytes;

namespace {

std::shared_ptr<uf::WrpUdpCipher> video_cipher() {
  uf::Key32 k{};
  k.fill(0x42);
  return *uf::WrpUdpCipher::create(k);
}

Bytes frame_of(std::size_t n, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The opened payloads of a sealed frame, with their types.
struct Opened {
  std::uint8_t type;
  Bytes payload;
};
std::vector<Opened> open_all(const uf::SealedDatagrams& s) {
  auto rx = video_cipher();
  std::vector<Opened> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    Bytes d(s[i].begin(), s[i].end());
    auto o = rx->open_datagram_in_place_detailed(uf::kChannelHost, d);
    EXPECT_TRUE(o);
    if (o) out.push_back({o->type, Bytes(o->plaintext.begin(), o->plaintext.end())});
  }
  return out;
}

const uf::MonoTime t0{};

}  // namespace

TEST(VideoFec, FragmentAndParityCounts) {
  struct Case {
    std::size_t len;
    std::uint8_t group;
    std::size_t data, parity;
  } cases[] = {
      {1120, 8, 1, 0},  {1120, 0, 1, 0},   {1121, 2, 2, 1}, {1121, 0, 2, 0},         {10000, 4, 9, 2},
      {10000, 8, 9, 1}, {10000, 12, 9, 1}, {1, 4, 1, 0},    {1146880, 4, 1024, 256},
  };
  auto c = video_cipher();
  for (const auto& k : cases) {
    auto f = frame_of(k.len);
    auto s = uf::fragment_and_seal_video_frame_with_fec(*c, 9, f, k.group);
    ASSERT_TRUE(s) << k.len;
    std::size_t data = 0, parity = 0;
    for (std::size_t i = 0; i < s->size(); ++i) {
      (s->type_of(i) == uf::kTypeVideoData ? data : parity)++;
      if (s->type_of(i) == uf::kTypeVideoData) {
        EXPECT_LE((*s)[i].size(), 1164u);
        EXPECT_EQ(parity, 0u) << "data first, then parity";
      } else {
        EXPECT_LE((*s)[i].size(), 1168u);
      }
    }
    EXPECT_EQ(data, k.data) << k.len << "/" << int(k.group);
    EXPECT_EQ(parity, k.parity) << k.len << "/" << int(k.group);
  }
  EXPECT_FALSE(uf::fragment_and_seal_video_frame_with_fec(*c, 1, frame_of(1146881), 4));
  EXPECT_FALSE(uf::fragment_and_seal_video_frame_with_fec(*c, 1, Bytes{}, 4));
}

TEST(VideoFec, RecordsCarryTheFrame) {
  auto f = frame_of(1121);
  auto c = video_cipher();
  auto opened = open_all(*uf::fragment_and_seal_video_frame_with_fec(*c, 0x01020304, f, 2));
  ASSERT_EQ(opened.size(), 3u);
  const Bytes& a = opened[0].payload;
  EXPECT_EQ(uf::get_u32(a.data()), 0x01020304u);
  EXPECT_EQ(uf::get_u16(a.data() + 4), 0);
  EXPECT_EQ(uf::get_u16(a.data() + 6), 2);
  EXPECT_TRUE(std::equal(a.begin() + 8, a.end(), f.begin()));
  EXPECT_EQ(opened[1].payload.size(), 8u + 1);
  const Bytes& p = opened[2].payload;
  EXPECT_EQ(opened[2].type, uf::kTypeParity);
  EXPECT_EQ(p.size(), 12u + 1120);
  EXPECT_EQ(uf::get_u16(p.data() + 4), 0);
  EXPECT_EQ(uf::get_u16(p.data() + 6), 2);
  EXPECT_EQ(p[8], 2);
  EXPECT_EQ(p[9], 0);
  EXPECT_EQ(uf::get_u16(p.data() + 10), 1120 ^ 1);
  EXPECT_EQ(p[12], f[0] ^ f[1120]);
  EXPECT_EQ(p[13], f[1]);
}

TEST(VideoFec, GroupSizeAdaptation) {
  struct Case {
    std::size_t len;
    std::uint8_t requested;
    bool fec;
    std::uint8_t want;
  } cases[] = {
      {5000, 0, true, 8},   {5000, 3, true, 3}, {40000, 6, true, 4}, {40000, 3, true, 3}, {40000, 0, true, 4},
      {40000, 0, false, 0}, {4479, 0, true, 0}, {4480, 1, true, 8},  {31359, 7, true, 7}, {31360, 7, true, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(uf::adapt_fec_group_size(c.len, c.requested, c.fec), c.want) << c.len;
}

TEST(RtxCache, ServesFragmentsWithinAgeAndBudget) {
  uf::UdpRtxSentCache cache(t0);
  auto f = std::make_shared<const Bytes>(frame_of(3000));
  cache.record_sent_frame(5, f, t0);
  std::array<std::uint8_t, 1128> out{};
  auto n = cache.fetch_for_rtx(5, 2, t0 + 10ms, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8u + 760);
  EXPECT_EQ(uf::get_u16(out.data() + 4), 2);
  EXPECT_EQ(uf::get_u16(out.data() + 6), 3);
  EXPECT_TRUE(std::equal(out.begin() + 8, out.begin() + *n, f->begin() + 2240));
  EXPECT_FALSE(cache.fetch_for_rtx(5, 3, t0 + 10ms, out)) << "index out of range";
  EXPECT_FALSE(cache.fetch_for_rtx(6, 0, t0 + 10ms, out)) << "unknown frame";
  EXPECT_TRUE(cache.fetch_for_rtx(5, 0, t0 + 650ms, out));
  EXPECT_FALSE(cache.fetch_for_rtx(5, 0, t0 + 700ms, out)) << "sent 700 ms ago";
  EXPECT_EQ(cache.refused_too_old(), 1u);
}

TEST(RtxCache, KeepsThirtyTwoFramesAndSkipsUnfragmentable) {
  uf::UdpRtxSentCache cache(t0);
  for (std::uint32_t id = 1; id <= 33; ++id)
    cache.record_sent_frame(id, std::make_shared<const Bytes>(frame_of(100)), t0);
  EXPECT_EQ(cache.size(), 32u);
  std::array<std::uint8_t, 1128> out{};
  EXPECT_FALSE(cache.fetch_for_rtx(1, 0, t0, out)) << "pushed out by 32 newer frames";
  EXPECT_TRUE(cache.fetch_for_rtx(2, 0, t0, out));
  cache.record_sent_frame(99, std::make_shared<const Bytes>(), t0);
  cache.record_sent_frame(100, std::make_shared<const Bytes>(1146881, 0), t0);
  EXPECT_FALSE(cache.fetch_for_rtx(99, 0, t0, out));
  EXPECT_FALSE(cache.fetch_for_rtx(100, 0, t0, out));
}

TEST(RtxCache, BitrateToRate) {
  uf::UdpRtxSentCache cache(t0);
  struct Case {
    std::uint32_t bps;
    double rate;
  } cases[] = {{1000000, 131072}, {20000000, 875000}, {100000000, 3145728}, {0, 131072}};
  for (const auto& c : cases) {
    cache.update_rate_from_bitrate(c.bps);
    EXPECT_DOUBLE_EQ(cache.rate(), c.rate) << c.bps;
  }
}

TEST(RtxCache, EmptyBucketRefillsAtTheRate) {
  uf::UdpRtxSentCache cache(t0);
  cache.update_rate_from_bitrate(1000000);  // 131,072 B/s
  cache.record_sent_frame(1, std::make_shared<const Bytes>(frame_of(1120 * 300)), t0);
  std::array<std::uint8_t, 1128> out{};
  std::uint16_t i = 0;
  while (cache.fetch_for_rtx(1, i, t0, out)) ++i;  // drain the initial budget
  EXPECT_EQ(cache.refused_no_budget(), 1u);
  EXPECT_LT(cache.available(), 1128.0);
  // 1,128 bytes at 131,072 B/s take about 8.6 ms from an empty bucket.
  const double missing = 1128.0 - cache.available();
  const auto need = std::chrono::nanoseconds(static_cast<std::int64_t>(missing / 131072.0 * 1e9));
  EXPECT_FALSE(cache.fetch_for_rtx(1, i, t0 + need - 200us, out));
  EXPECT_TRUE(cache.fetch_for_rtx(1, i, t0 + need + 200us, out));
}

// ---- reassembler ----

namespace {

// Records of a frame cut by the host code, opened.
struct CutFrame {
  Bytes frame;
  std::vector<Bytes> data;    // by index
  std::vector<Bytes> parity;  // by group
};
CutFrame cut(std::uint32_t id, std::size_t len, std::uint8_t group = 0, std::uint32_t seed = 1) {
  CutFrame c;
  c.frame = frame_of(len, seed);
  auto ci = video_cipher();
  for (auto& o : open_all(*uf::fragment_and_seal_video_frame_with_fec(*ci, id, c.frame, group))) {
    (o.type == uf::kTypeVideoData ? c.data : c.parity).push_back(std::move(o.payload));
  }
  return c;
}

}  // namespace

TEST(Reassembler, OneFragmentFrame) {
  uf::UdpVideoReassembler r;
  auto c = cut(3, 500, 4);
  auto res = r.push_datagram(uf::kTypeVideoData, c.data[0], t0);
  ASSERT_TRUE(res.frame);
  EXPECT_EQ(*res.frame, c.frame);
  EXPECT_TRUE(r.partial_frames().empty());
  EXPECT_FALSE(r.push_datagram(uf::kTypeVideoData, c.data[0], t0).frame) << "a second copy is finished";
  EXPECT_EQ(r.base(), 3u);
}

TEST(Reassembler, GapNackThenParityRebuild) {
  uf::UdpVideoReassembler r;
  auto c = cut(1, 4 * 1120, 4);
  ASSERT_EQ(c.parity.size(), 1u);
  EXPECT_TRUE(r.push_datagram(4, c.data[0], t0).nacks.empty());
  auto at2 = r.push_datagram(4, c.data[2], t0);
  EXPECT_TRUE(at2.nacks.empty()) << "fragment 2 looks only at index 0";
  auto at3 = r.push_datagram(4, c.data[3], t0);
  ASSERT_EQ(at3.nacks.size(), 1u);
  EXPECT_EQ(at3.nacks[0], (uf::NackEntry{1, {1}}));
  auto par = r.push_datagram(7, c.parity[0], t0 + 1ms);
  ASSERT_TRUE(par.frame);
  EXPECT_EQ(*par.frame, c.frame);
  EXPECT_TRUE(par.rebuilt_by_parity);
  EXPECT_FALSE(par.retransmission_used);
}

TEST(Reassembler, ParityBeforeDataAndShortLastFragment) {
  uf::UdpVideoReassembler r;
  auto c = cut(2, 2 * 1120 + 77, 8);  // fragments 1120, 1120, 77; one group of three
  ASSERT_EQ(c.parity.size(), 1u);
  EXPECT_FALSE(r.push_datagram(7, c.parity[0], t0).frame);
  EXPECT_FALSE(r.push_datagram(4, c.data[0], t0).frame);
  auto done = r.push_datagram(4, c.data[1], t0);  // the short last one is rebuilt
  ASSERT_TRUE(done.frame);
  EXPECT_EQ(*done.frame, c.frame);
  EXPECT_TRUE(done.rebuilt_by_parity);
}

TEST(Reassembler, TwoMissingInOneGroupAreRequestedAndRetransmissionCompletes) {
  uf::UdpVideoReassembler r;
  auto c = cut(4, 8 * 1120, 8);
  for (int i : {0, 3, 4, 5, 6, 7}) r.push_datagram(4, c.data[i], t0);
  auto par = r.push_datagram(7, c.parity[0], t0);
  EXPECT_FALSE(par.frame);
  // Fragment 3 asked for 1 (limit 2); fragment 4 asked for 2; nothing new from parity.
  EXPECT_EQ(r.partial_frames().at(4).nack_count[1], 1);
  EXPECT_EQ(r.partial_frames().at(4).nack_count[2], 1);
  // The retransmitted 1 leaves one gap, which the kept parity record fills.
  auto done = r.push_datagram(9, c.data[1], t0 + 30ms);
  ASSERT_TRUE(done.frame);
  EXPECT_EQ(*done.frame, c.frame);
  EXPECT_TRUE(done.retransmission_used);
  EXPECT_TRUE(done.rebuilt_by_parity);
}

TEST(Reassembler, TailLossTimings) {
  struct Case {
    std::uint32_t rtt;
    std::chrono::milliseconds wait, again;
  } cases[] = {{40, 20ms, 40ms}, {0, 14ms, 30ms}, {500, 24ms, 85ms}};
  for (const auto& k : cases) {
    uf::UdpVideoReassembler r;
    auto c = cut(1, 4 * 1120, 0);
    r.push_datagram(4, c.data[0], t0);
    r.push_datagram(4, c.data[1], t0);  // 2 and 3 lost at the tail
    EXPECT_TRUE(r.poll_tail_loss_nacks(t0 + k.wait - 1ms, k.rtt).empty()) << k.rtt;
    auto first = r.poll_tail_loss_nacks(t0 + k.wait, k.rtt);
    ASSERT_EQ(first.size(), 1u) << k.rtt;
    EXPECT_EQ(first[0].indices, (std::vector<std::uint16_t>{2, 3}));
    EXPECT_TRUE(r.poll_tail_loss_nacks(t0 + k.wait + k.again - 1ms, k.rtt).empty()) << k.rtt;
    EXPECT_EQ(r.poll_tail_loss_nacks(t0 + k.wait + k.again, k.rtt).size(), 1u) << k.rtt;
    EXPECT_TRUE(r.poll_tail_loss_nacks(t0 + k.wait + 3 * k.again, k.rtt).empty()) << "twice at most";
  }
}

TEST(Reassembler, NoTailNacksForOldOrMostlyMissingFrames) {
  uf::UdpVideoReassembler r;
  auto big = cut(1, 40 * 1120, 0);
  for (int i = 0; i < 10; ++i) r.push_datagram(4, big.data[i], t0);  // 30 absent
  auto old = cut(2, 4 * 1120, 0);
  r.push_datagram(4, old.data[0], t0);
  EXPECT_TRUE(r.poll_tail_loss_nacks(t0 + 200ms, 40).size() == 1u) << "only frame 2";
  uf::UdpVideoReassembler r2;
  r2.push_datagram(4, old.data[0], t0);
  EXPECT_TRUE(r2.poll_tail_loss_nacks(t0 + 400ms, 40).empty()) << "first seen 400 ms ago";
}

TEST(Reassembler, OlderFrameNacksIncludeTails) {
  uf::UdpVideoReassembler r;
  auto a = cut(10, 4 * 1120, 0);
  auto b = cut(11, 4 * 1120, 0);
  r.push_datagram(4, a.data[0], t0);
  r.push_datagram(4, a.data[1], t0);
  auto res = r.push_datagram(4, b.data[0], t0 + 5ms);
  ASSERT_EQ(res.nacks.size(), 1u);
  EXPECT_EQ(res.nacks[0], (uf::NackEntry{10, {2, 3}}));
  EXPECT_TRUE(r.push_datagram(4, b.data[1], t0 + 6ms).nacks.empty()) << "asked once";
}

TEST(Reassembler, EvictionKeepsAtMostSixteen) {
  uf::UdpVideoReassembler r;
  std::vector<CutFrame> frames;
  for (std::uint32_t id = 1; id <= 17; ++id) frames.push_back(cut(id, 2 * 1120, 0, id));
  for (std::uint32_t id = 1; id <= 16; ++id) EXPECT_FALSE(r.push_datagram(4, frames[id - 1].data[0], t0).frame_dropped);
  EXPECT_EQ(r.partial_frames().size(), 16u);
  auto res = r.push_datagram(4, frames[16].data[0], t0);
  EXPECT_TRUE(res.frame_dropped);
  EXPECT_EQ(r.partial_frames().size(), 16u) << "evicted to 15, then the new one entered";
  EXPECT_FALSE(r.partial_frames().contains(1));
  EXPECT_TRUE(r.partial_frames().contains(17));
}

TEST(Reassembler, StaleAndDistantFramesAreEvicted) {
  uf::UdpVideoReassembler r;
  auto small = cut(1, 2 * 1120, 0);
  auto big = cut(2, 16 * 1120, 0);
  r.push_datagram(4, small.data[0], t0);
  r.push_datagram(4, big.data[0], t0);
  auto far = cut(34, 2 * 1120, 0);
  EXPECT_TRUE(r.push_datagram(4, far.data[0], t0 + 1ms).frame_dropped);
  EXPECT_FALSE(r.partial_frames().contains(1)) << "33 behind";
  EXPECT_TRUE(r.partial_frames().contains(2)) << "16 fragments: kept until 48 behind";
  auto later = cut(35, 2 * 1120, 0);
  EXPECT_TRUE(r.push_datagram(4, later.data[0], t0 + 650ms).frame_dropped);
  EXPECT_FALSE(r.partial_frames().contains(2)) << "first seen 650 ms ago";
}

TEST(Reassembler, CountMismatchDropsThePartialFrame) {
  uf::UdpVideoReassembler r;
  auto a = cut(5, 3 * 1120, 0);
  auto b = cut(5, 4 * 1120, 0);
  r.push_datagram(4, a.data[0], t0);
  auto res = r.push_datagram(4, b.data[1], t0);
  EXPECT_TRUE(res.frame_dropped);
  EXPECT_TRUE(r.partial_frames().empty());
}

TEST(Reassembler, WindowWaitsForAnOlderPartialFrame) {
  uf::UdpVideoReassembler r;
  for (std::uint32_t id = 1; id <= 7; ++id) ASSERT_TRUE(r.push_datagram(4, cut(id, 100).data[0], t0).frame);
  EXPECT_EQ(r.base(), 7u);
  auto f8 = cut(8, 2 * 1120, 0);
  r.push_datagram(4, f8.data[0], t0);
  ASSERT_TRUE(r.push_datagram(4, cut(9, 100).data[0], t0).frame);
  auto f10 = cut(10, 100);
  ASSERT_TRUE(r.push_datagram(4, f10.data[0], t0 + 1ms).frame);
  EXPECT_EQ(r.base(), 7u) << "G = 7 while frame 8 is partial";
  EXPECT_EQ(r.finished_mask() & 0b110, 0b110u) << "9 and 10 marked";
  // A completion 220 ms after frame 8 was first seen gives it up.
  auto res = r.push_datagram(4, cut(11, 100).data[0], t0 + 220ms);
  ASSERT_TRUE(res.frame);
  EXPECT_TRUE(res.frame_dropped);
  EXPECT_EQ(r.base(), 11u);
  EXPECT_FALSE(r.push_datagram(4, f8.data[1], t0 + 221ms).frame) << "8 is finished";
}

TEST(Reassembler, ResetRule) {
  auto finish_to_200 = [](uf::UdpVideoReassembler& r) {
    for (std::uint32_t id = 1; id <= 200; ++id) r.push_datagram(4, cut(id, 100).data[0], t0);
    ASSERT_EQ(r.base(), 200u);
  };
  {
    uf::UdpVideoReassembler r;
    finish_to_200(r);
    auto f5 = cut(5, 2 * 1120, 0);
    r.push_datagram(4, f5.data[0], t0 + 1ms);
    EXPECT_EQ(r.base(), 0u) << "F <= 32 resets";
    EXPECT_TRUE(r.partial_frames().contains(5));
  }
  {
    uf::UdpVideoReassembler r;
    finish_to_200(r);
    auto f100 = cut(100, 2 * 1120, 0);
    r.push_datagram(4, f100.data[0], t0 + 749ms);
    EXPECT_EQ(r.base(), 200u) << "dropped as finished within 750 ms";
    EXPECT_TRUE(r.partial_frames().empty());
    r.push_datagram(4, f100.data[0], t0 + 749ms + 750ms);
    EXPECT_EQ(r.base(), 0u);
    EXPECT_TRUE(r.partial_frames().contains(100));
  }
  {
    uf::UdpVideoReassembler r;
    finish_to_200(r);
    r.push_datagram(9, cut(5, 2 * 1120, 0).data[0], t0 + 1ms);
    EXPECT_EQ(r.base(), 200u) << "a retransmission never resets";
  }
}

TEST(Reassembler, InvalidRecordsAreIgnored) {
  uf::UdpVideoReassembler r;
  auto rec = [](std::uint32_t id, std::uint16_t i, std::uint16_t n, std::size_t len) {
    Bytes b(8 + len, 1);
    uf::put_u32(b.data(), id);
    uf::put_u16(b.data() + 4, i);
    uf::put_u16(b.data() + 6, n);
    return b;
  };
  EXPECT_FALSE(r.push_datagram(4, rec(1, 0, 0, 10), t0).frame) << "count 0";
  EXPECT_FALSE(r.push_datagram(4, rec(1, 2, 2, 10), t0).frame) << "index >= count";
  EXPECT_FALSE(r.push_datagram(4, rec(1, 0, 2, 1121), t0).frame) << "too long";
  EXPECT_FALSE(r.push_datagram(4, rec(1, 0, 1025, 10), t0).frame) << "too many";
  EXPECT_FALSE(r.push_datagram(4, Bytes(8, 0), t0).frame) << "no bytes";
  EXPECT_TRUE(r.push_datagram(4, rec(1, 0, 1, 2048), t0).frame) << "a one-fragment frame may hold 2,048 bytes";
  EXPECT_FALSE(r.push_datagram(4, rec(2, 0, 1, 2049), t0).frame);
  Bytes parity(12 + 10, 0);
  uf::put_u16(parity.data() + 4, 3);
  uf::put_u16(parity.data() + 6, 4);
  parity[8] = 2;  // group 3..4 beyond a count of 4
  r.push_datagram(7, parity, t0);
  EXPECT_TRUE(r.partial_frames().empty());
  EXPECT_TRUE(r.push_datagram(2, rec(3, 0, 1, 10), t0).nacks.empty());
}
