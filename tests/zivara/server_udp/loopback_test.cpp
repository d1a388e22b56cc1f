// The UDP fast path of a real host session on 127.0.0.1: the welcome's
// offer, pings, video frames as sealed fragments with parity, audio, input
// datagrams, the fall back to the WebSocket when UDP goes quiet or acks
// report faults, and the multiplexer's end with the listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/wire/input_packet.hpp"
#include "udp_host_fixture.hpp"

namespace {

using namespace wevi_test::udp_host;
using wevi_test::host::eventually;

wevi_proto::ZivaraTargetSummary udp_display0() {
  wevi_proto::ZivaraTargetSummary t;
  t.id = "display-0";
  return t;
}

std::uint32_t u32_le(const std::vector<std::uint8_t>& p, std::size_t at) {
  return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (std::uint32_t{p[at + 3]} << 24);
}

class UdpHostTest : public UdpHostFixture {
 protected:
  struct Streaming {
    std::unique_ptr<wevi_test::host::TestController> c;
    std::unique_ptr<UdpEnd> udp;
  };
  // Admitted, heard over UDP and subscribed; the first picture (32x16, seq 1)
  // came as fragments. None when a step failed.
  std::optional<Streaming> streaming_over_udp() {
    backend_->set_frame(32, 16, noise_pixels(32, 16, 1), 1);
    Streaming st{admitted_with_udp(), nullptr};
    st.udp = std::make_unique<UdpEnd>(offer_.key, host_udp());
    if (!st.udp->ping_until_echo()) return std::nullopt;
    subscribe(*st.c);
    if (!st.udp->next_frame()) return std::nullopt;
    return st;
  }
};

TEST_F(UdpHostTest, WelcomeOffersTheListenerPortAndAPingOfTheSessionIsEchoed) {
  auto c = admitted_with_udp();
  EXPECT_EQ(offer_.port, port_);
  UdpEnd end(offer_.key, host_udp());
  end.send(uf::kTypePing, {});
  auto echo = end.recv(10s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->type, uf::kTypeEcho);
  EXPECT_EQ(echo->size, 36u);
  EXPECT_TRUE(echo->plaintext.empty());

  // A key the host never gave out is not answered.
  UdpEnd stranger(tu::key_of(7), host_udp());
  stranger.send(uf::kTypePing, {});
  EXPECT_FALSE(stranger.recv(1s));

  // Each session gets a key of its own.
  auto c2 = admitted_with_udp();
  UdpEnd second(offer_.key, host_udp());
  EXPECT_TRUE(second.ping_until_echo());

  // The registration ends with the session.
  c.reset();
  EXPECT_TRUE(eventually([&] {
    end.ping();
    return !end.recv(300ms);
  }));
  EXPECT_TRUE(second.ping_until_echo(5s));
}

TEST_F(UdpHostTest, FramesOfASubscribedStreamArriveAsFragmentsWithParity) {
  const auto first = noise_pixels(64, 48, 5);
  backend_->set_frame(64, 48, first, 5, 0x0102);
  auto c = admitted_with_udp();
  UdpEnd end(offer_.key, host_udp());
  ASSERT_TRUE(end.ping_until_echo());
  subscribe(*c);
  auto f = end.next_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, raw_still_packet(64, 48, 5, 0x0102, first));
  // 12,304 bytes in 11 fragments: with the profile's FEC switch on, the
  // parity of one group of 8 and one of 3 follows the fragments.
  std::vector<std::uint16_t> groups;
  while (groups.size() < 2) {
    auto o = end.recv(10s);
    ASSERT_TRUE(o);
    if (o->type != uf::kTypeParity) continue;
    ASSERT_GE(o->plaintext.size(), 12u);
    EXPECT_EQ(u32_le(o->plaintext, 0), 5u);
    groups.push_back(static_cast<std::uint16_t>(o->plaintext[8]));
  }
  EXPECT_THAT(groups, testing::ElementsAre(8, 3));

  const auto second = noise_pixels(64, 48, 6);
  backend_->set_frame(64, 48, second, 6, 0x0103);
  end.ping();
  f = end.next_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, raw_still_packet(64, 48, 6, 0x0103, second));
}

TEST_F(UdpHostTest, AudioUpTo1120BytesTravelsAsADatagram) {
  backend_->set_frame(8, 4, noise_pixels(8, 4, 1), 1);
  auto c = admitted_with_udp();
  UdpEnd end(offer_.key, host_udp());
  ASSERT_TRUE(end.ping_until_echo());
  subscribe(*c);
  const std::vector<std::uint8_t> small(1120, 0x5A), large(1121, 0xA5);
  backend_->push_audio({1, std::make_shared<const std::vector<std::uint8_t>>(small)});
  std::optional<UdpEnd::Opened> got;
  ASSERT_TRUE(eventually([&] {
    auto o = end.recv(100ms);
    if (o && o->type == uf::kTypeAudio) got = std::move(o);
    return got.has_value();
  }));
  EXPECT_EQ(got->plaintext, small);
  // One byte more goes over the WebSocket.
  backend_->push_audio({2, std::make_shared<const std::vector<std::uint8_t>>(large)});
  std::optional<std::vector<std::uint8_t>> p;
  do {
    p = c->packet();
  } while (p && *p != large);
  EXPECT_TRUE(p);
}

TEST_F(UdpHostTest, InputDatagramsReachTheBackendAndAreAcknowledged) {
  backend_->set_targets({udp_display0()});
  auto c = admitted_with_udp();
  UdpEnd end(offer_.key, host_udp());
  const auto move = wire::WrpInputPacket(wire::WrpInputPacket::Pointer{}).encode();
  struct Case {
    std::optional<std::string> error;
    std::uint8_t status;
  };
  std::uint32_t seq = 0;
  for (const auto& k : {Case{std::nullopt, 1}, Case{"input paused", 2}, Case{"injection failed", 3}}) {
    backend_->set_input_error(k.error);
    end.send(uf::kTypeControl, move);
    auto p = c->packet_of(0x09);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 8u);
    EXPECT_EQ(u32_le(*p, 1), ++seq);
    EXPECT_EQ((*p)[5], k.status);
  }
  EXPECT_EQ(backend_->inputs().size(), 3u);
  // Terminal data does not travel over UDP: dropped, no answer; the next
  // input gets the next number.
  backend_->set_input_error(std::nullopt);
  end.send(uf::kTypeControl, std::vector<std::uint8_t>{0x20, 1, 0, 0, 0, 'l', 's'});
  end.send(uf::kTypeControl, move);
  auto p = c->packet_of(0x09);
  ASSERT_TRUE(p);
  EXPECT_EQ(u32_le(*p, 1), seq + 1);
  EXPECT_EQ(backend_->inputs().size(), 4u);
}

TEST_F(UdpHostTest, QuietUdpFallsBackToTheWebSocketAndComesBack) {
  auto st = streaming_over_udp();
  ASSERT_TRUE(st);
  auto& c = st->c;
  auto& end = *st->udp;
  // The controller stops answering: pictures keep changing, and once its
  // last datagram is 5 s old they come over the WebSocket.
  end.ping();
  const auto last_heard = std::chrono::steady_clock::now();
  FrameTicker ticker(*backend_, 32, 16, 2);
  auto p = c->packet_of(0x10);
  ASSERT_TRUE(p);
  EXPECT_GE(std::chrono::steady_clock::now() - last_heard, 4900ms);
  // Heard again, the fast path carries them again (frames sent before the
  // fall back may still wait in the socket: a newer one is looked for).
  const auto ws_seq = frame_seq_of(*p);
  EXPECT_TRUE(eventually([&] {
    end.ping();
    auto f = end.next_frame(300ms);
    return f && frame_seq_of(*f) > ws_seq;
  }));
}

TEST_F(UdpHostTest, FaultAcknowledgementsBeforeAnyUdpDeliverySuspendTheFastPath) {
  auto st = streaming_over_udp();
  ASSERT_TRUE(st);
  auto& c = st->c;
  auto& end = *st->udp;
  // Four acknowledgements over the WebSocket reporting loss (flag bits 0
  // and 1): the fast path is held back though UDP is heard. The host counts
  // those at least 320 ms apart within 5 s as it reads them; 800 ms apart
  // leaves room for a busy machine's delays on either side.
  for (std::uint32_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(c->send_packet(wire::VideoFrameAck{id, 0, 0, 0, 3}.encode_auto()));
    end.ping();
    std::this_thread::sleep_for(800ms);
  }
  backend_->set_frame(32, 16, noise_pixels(32, 16, 9), 9);
  end.ping();
  // Over the WebSocket, within 30 s however many other pictures come first.
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::optional<std::vector<std::uint8_t>> p;
  do {
    p = c->packet_of(0x10);
  } while (p && frame_seq_of(*p) != 9 && std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(p) << "no picture over the WebSocket";
  EXPECT_EQ(frame_seq_of(*p), 9u);
}

TEST_F(UdpHostTest, StoppingTheListenerClosesTheUdpSocket) {
  auto c = admitted_with_udp();
  UdpEnd end(offer_.key, host_udp());
  ASSERT_TRUE(end.ping_until_echo());
  stop_->send(true);
  EXPECT_TRUE(eventually([&] { return !udp_port_taken(port_); }));
  end.ping();
  EXPECT_FALSE(end.recv(1s));
}

}  // namespace
