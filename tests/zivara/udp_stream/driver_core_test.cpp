// The driver's protocol on an injected clock: segmentation, the window,
// acknowledgements and selective acknowledgements, reassembly and its
// bounds, retransmission times, time-outs, and closing.
#include <gtest/gtest.h>

#include <chrono>

#include "zivara/udp_stream/driver.hpp"

namespace us = wevi_zivara::udp_stream;
namespace rt = wevi_zivara::rt;
using namespace std::chrono_literals;
using asio::ip::udp;

namespace {

udp::endpoint ep(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

struct Rig {
  rt::ManualClock clock;
  us::SharedRecord rec = us::StreamIoShared::create();
  us::SharedPeer peer = std::make_shared<rt::Guarded<udp::endpoint>>("peer", ep("127.0.0.1", 9));
  std::vector<us::Bytes> sent;
  us::StreamDriverCore core{7,          us::kDirHost, false,
                            peer,       rec,          [this](us::ByteView d) { sent.emplace_back(d.begin(), d.end()); },
                            clock.now()};

  void write(std::size_t n, std::uint8_t fill = 0x41) {
    (void)rec->with([&](us::StreamIoShared& s) { s.write_q.append(us::Bytes(n, fill)); });
  }
  void release() {
    (void)rec->with([](us::StreamIoShared& s) { s.write_finished = s.closed = true; });
  }
  std::vector<us::Bytes> take(std::uint8_t type) {
    std::vector<us::Bytes> out;
    for (auto& d : sent)
      if (d[2] == type) out.push_back(d);
    sent.clear();
    return out;
  }
  void ack(std::uint32_t a, std::uint32_t sack = 0, udp::endpoint from = ep("127.0.0.1", 9)) {
    core.on_event(from, us::AckEvent{a, sack}, clock.now());
  }
  void data(std::uint32_t seq, std::size_t len = 100, udp::endpoint from = ep("127.0.0.1", 9)) {
    core.on_event(from, us::DataEvent{seq, 0, 0, us::Bytes(len, static_cast<std::uint8_t>(seq))}, clock.now());
  }
  std::size_t readable() {
    return rec->with([](us::StreamIoShared& s) { return s.read_buf.size(); }).value();
  }
  us::StreamIoShared snapshot_flags() {
    us::StreamIoShared out;
    (void)rec->with([&](us::StreamIoShared& s) {
      out.end_of_input = s.end_of_input;
      out.error = s.error;
      out.driver_done = s.driver_done;
    });
    return out;
  }
  bool tick(std::chrono::milliseconds after = 0ms) {
    clock.advance(after);
    return core.on_tick(clock.now());
  }
};

TEST(DriverCore, CutsWritesIntoSegmentsOfAtMost1080Bytes) {
  Rig r;
  r.write(2500);
  EXPECT_FALSE(r.core.pump(r.clock.now()));
  auto d = r.take(us::kTypeData);
  ASSERT_EQ(d.size(), 3u);
  const std::size_t sizes[] = {1080, 1080, 340};
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(d[i].size(), 24 + sizes[i]);
    EXPECT_EQ(us::get_u32(d[i].data() + 12), i);
    EXPECT_EQ(d[i][3], us::kDirHost);
    EXPECT_EQ(us::segment_stream_id(d[i]), 7u);
  }
}

TEST(DriverCore, WindowOf64HoldsBackUntilAcknowledged) {
  Rig r;
  r.write(70 * 1080);
  r.core.pump(r.clock.now());
  EXPECT_EQ(r.take(us::kTypeData).size(), 64u);
  EXPECT_EQ(r.core.in_flight(), 64u);
  r.ack(4);
  r.core.pump(r.clock.now());
  auto more = r.take(us::kTypeData);
  ASSERT_EQ(more.size(), 4u);
  EXPECT_EQ(us::get_u32(more[0].data() + 12), 64u);
  // An acknowledgement beyond what was sent is ignored entirely.
  r.ack(1000);
  EXPECT_EQ(r.core.in_flight(), 64u);
}

TEST(DriverCore, SelectiveAcknowledgementAndFastRetransmission) {
  Rig r;
  r.write(6 * 1080);
  r.core.pump(r.clock.now());
  r.take(us::kTypeData);
  r.clock.advance(20ms);
  r.ack(3, 0b1);  // holds 4
  EXPECT_EQ(r.core.in_flight(), 3u);
  EXPECT_TRUE(r.take(us::kTypeData).empty());
  r.ack(3, 0b1);  // segment 3 skipped twice, 20 ms after its send
  auto re = r.take(us::kTypeData);
  ASSERT_EQ(re.size(), 1u);
  EXPECT_EQ(us::get_u32(re[0].data() + 12), 3u);
  // The SACKed segment 4 is not retransmitted by the timer; 3 and 5 are.
  r.clock.advance(40ms);
  r.core.on_tick(r.clock.now());
  std::vector<std::uint32_t> seqs;
  for (auto& d : r.take(us::kTypeData)) seqs.push_back(us::get_u32(d.data() + 12));
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{3, 5}));
}

TEST(DriverCore, FastRetransmissionWaits12msAfterTheLastSend) {
  Rig r;
  r.write(6 * 1080);
  r.core.pump(r.clock.now());
  r.take(us::kTypeData);
  r.ack(3, 0b1);
  r.ack(3, 0b1);
  EXPECT_TRUE(r.take(us::kTypeData).empty());  // 0 ms since the send
  r.clock.advance(12ms);
  r.ack(3, 0b1);
  EXPECT_EQ(r.take(us::kTypeData).size(), 1u);
}

TEST(DriverCore, OutOfOrderStoreBoundsAndDuplicates) {
  Rig r;
  r.data(97);
  EXPECT_EQ(r.core.out_of_order(), 0u);
  r.data(96);
  EXPECT_EQ(r.core.out_of_order(), 1u);
  r.data(2);
  EXPECT_EQ(r.core.sack_bits(), 0b10u);  // holds next expected (0) + 1 + 1
  r.data(0);
  r.data(1);
  EXPECT_EQ(r.core.next_expected(), 3u);
  EXPECT_EQ(r.readable(), 300u);
  r.core.pump(r.clock.now());
  r.take(us::kTypeAck);
  r.data(1);  // a duplicate: dropped, still answered
  EXPECT_EQ(r.readable(), 300u);
  r.core.pump(r.clock.now());
  auto acks = r.take(us::kTypeAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(us::get_u32(acks[0].data() + 16), 3u);
}

TEST(DriverCore, ReadBufferStopsAt4MiB) {
  Rig r;
  std::uint32_t seq = 0;
  while (r.readable() + 2000 <= us::kReadBufferLimit) r.data(seq++, 2000);
  const auto held = r.readable();
  r.data(seq, 2000);
  EXPECT_EQ(r.core.next_expected(), seq);
  EXPECT_EQ(r.readable(), held);
  us::Bytes sink(4096);
  (void)r.rec->with([&](us::StreamIoShared& s) { s.read_buf.take(sink); });
  r.data(seq, 2000);  // the peer's retransmission
  EXPECT_EQ(r.core.next_expected(), seq + 1);
}

TEST(DriverCore, StoredSegmentWaitingForRoomIsDeliveredOnceTheReaderMakesRoom) {
  Rig r;
  std::uint32_t seq = 0;
  while (r.readable() + 2000 <= us::kReadBufferLimit) r.data(seq++, 2000);
  r.data(seq + 1, 2000);  // stored and reported in the SACK bits: the peer never resends it
  r.data(seq, 1);         // fits; the stored one does not
  EXPECT_EQ(r.core.next_expected(), seq + 1);
  EXPECT_EQ(r.core.sack_bits(), 0u);
  us::Bytes sink(4096);
  (void)r.rec->with([&](us::StreamIoShared& s) { s.read_buf.take(sink); });
  r.sent.clear();
  r.core.pump(r.clock.now());
  EXPECT_EQ(r.core.next_expected(), seq + 2);
  auto acks = r.take(us::kTypeAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(us::get_u32(acks[0].data() + 16), seq + 2);
}

TEST(DriverCore, RetransmissionScheduleThenLimit) {
  Rig r;
  r.write(10);
  r.core.pump(r.clock.now());
  r.take(us::kTypeData);
  std::vector<long> at;
  long ms = 0;
  while (ms < 3000) {
    ms += 20;
    if (r.tick(20ms)) break;
    if (!r.take(us::kTypeData).empty()) at.push_back(ms);
  }
  const std::vector<long> want{40, 120, 260, 520, 880, 1240, 1600, 1960, 2320, 2680};
  EXPECT_EQ(std::vector<long>(at.begin(), at.begin() + std::min(at.size(), want.size())), want);
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) ended = r.tick(20ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(r.snapshot_flags().error, std::optional<std::string>(us::kRetransmitLimitText));
}

TEST(DriverCore, SilenceEndsAfter35sWithKeepAlivesEvery8s) {
  Rig r;
  int keepalives = 0;
  bool ended = false;
  for (int s = 1; s <= 40 && !ended; ++s) {
    ended = r.tick(1000ms);
    keepalives += static_cast<int>(r.take(us::kTypeAck).size());
    if (s == 34) {
      EXPECT_FALSE(ended);
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(keepalives, 4);  // at 8, 16, 24 and 32 s
  const auto f = r.snapshot_flags();
  EXPECT_EQ(f.error, std::optional<std::string>(us::kTimedOutText));
  EXPECT_TRUE(f.end_of_input);
}

TEST(DriverCore, PeerFinEndsInputOnceItsDataArrived) {
  Rig r;
  r.data(0);
  r.data(1);
  r.data(2);
  r.core.on_event(ep("127.0.0.1", 9), us::FinEvent{5}, r.clock.now());
  EXPECT_FALSE(r.snapshot_flags().end_of_input);
  r.data(4);
  EXPECT_FALSE(r.snapshot_flags().end_of_input);
  r.data(3);
  EXPECT_TRUE(r.snapshot_flags().end_of_input);
  EXPECT_FALSE(r.core.ended());  // the input side only
}

TEST(DriverCore, HostFollowsTheControllersNewAddress) {
  Rig r;
  const auto moved = ep("127.0.0.2", 4000);
  r.data(0, 10, moved);
  EXPECT_EQ(r.peer->with([](udp::endpoint& p) { return p; }).value(), moved);
  // An acknowledgement from the future is not followed.
  r.ack(50, 0, ep("127.0.0.3", 1));
  EXPECT_EQ(r.peer->with([](udp::endpoint& p) { return p; }).value(), moved);
}

TEST(DriverCore, ReleaseDeliversInFlightThenRepeatsFinUntilThePeersFin) {
  Rig r;
  r.write(3 * 1080);
  r.core.pump(r.clock.now());
  r.take(us::kTypeData);
  r.release();
  EXPECT_FALSE(r.core.pump(r.clock.now()));
  EXPECT_TRUE(r.take(us::kTypeFin).empty());  // not while segments are in flight
  EXPECT_FALSE(r.tick(40ms));
  EXPECT_EQ(r.take(us::kTypeData).size(), 3u);  // still retransmitted
  r.ack(3);
  EXPECT_FALSE(r.core.pump(r.clock.now()));
  auto fin = r.take(us::kTypeFin);
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(us::get_u32(fin[0].data() + 12), 3u);
  EXPECT_FALSE(r.tick(40ms));
  EXPECT_EQ(r.take(us::kTypeFin).size(), 1u);  // repeated, the peer's FIN has not come
  r.ack(3);                                    // a late acknowledgement proves nothing about the FIN
  EXPECT_FALSE(r.core.pump(r.clock.now()));
  r.core.on_event(ep("127.0.0.1", 9), us::FinEvent{0}, r.clock.now());
  EXPECT_TRUE(r.core.pump(r.clock.now()));
  EXPECT_TRUE(r.snapshot_flags().driver_done);
  EXPECT_FALSE(r.snapshot_flags().error);
}

TEST(DriverCore, ReleaseAfterPeerFinEndsAtOnce) {
  Rig r;
  r.core.on_event(ep("127.0.0.1", 9), us::FinEvent{0}, r.clock.now());
  r.release();
  EXPECT_TRUE(r.core.pump(r.clock.now()));
  EXPECT_EQ(r.take(us::kTypeFin).size(), 1u);
}

TEST(DriverCore, UnansweredFinGivesUpAfter10s) {
  Rig r;
  r.release();
  r.core.pump(r.clock.now());
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    // A peer that answers nothing but is not silent enough to time out.
    ended = r.tick(20ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_GT(r.take(us::kTypeFin).size(), 20u);
}

}  // namespace
