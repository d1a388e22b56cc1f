// Relay binding: the bind tag and session id, and the schedule of bind
// datagrams as a UDP socket standing in for the relay records it.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/peers.hpp"
#include "zivara/udp_fast/mux_fixture.hpp"
#include "zivara/udp_fast/relay_bind.hpp"
#include "zivara/ws/relay.hpp"

using namespace wevi_test::udp;
// Kernel receive times (the test socket's stamps): the recorder thread's own
// delays on a busy machine do not shorten the measured gaps.
using WallClock = std::chrono::system_clock;

TEST(RelayBindTag, DependsOnRoleSessionAndTokenOnly) {
  const auto host = uf::derive_relay_udp_bind_mac(true, "s1", "tok");
  EXPECT_NE(host, uf::derive_relay_udp_bind_mac(false, "s1", "tok"));
  EXPECT_NE(host, uf::derive_relay_udp_bind_mac(true, "s2", "tok"));
  EXPECT_NE(host, uf::derive_relay_udp_bind_mac(true, "s1", "tok2"));
  EXPECT_EQ(host, uf::derive_relay_udp_bind_mac(true, "  s1\t", " tok \n"));
  EXPECT_EQ(uf::derive_relay_udp_session_id(" s1 "), uf::derive_relay_udp_session_id("s1"));
  EXPECT_NE(uf::derive_relay_udp_session_id("s1"), uf::derive_relay_udp_session_id("s2"));
}

TEST(RelayBindTag, RelayKeysShareTheSessionId) {
  auto a = uf::generate_relay_udp_session_key("room-7");
  auto b = uf::generate_relay_udp_session_key("room-7");
  const auto id = uf::derive_relay_udp_session_id("room-7");
  EXPECT_TRUE(std::equal(id.begin(), id.end(), a.key.begin()));
  EXPECT_EQ(a.connection_id, b.connection_id);
  EXPECT_EQ(a.connection_id, uf::get_u64(id.data()));
  EXPECT_FALSE(std::equal(a.key.begin() + 8, a.key.end(), b.key.begin() + 8));
}

TEST(RelayBindTag, DatagramLayout) {
  const auto tag = uf::derive_relay_udp_bind_mac(true, "s", "t");
  const std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  const auto d = uf::build_relay_bind_datagram(1, id, 0x0102030405060708ULL, tag);
  EXPECT_EQ(d[0], 'W');
  EXPECT_EQ(d[1], 'V');
  EXPECT_EQ(d[2], 5);
  EXPECT_EQ(d[3], 1);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), d.begin() + 4));
  EXPECT_EQ(uf::get_u64(d.data() + 12), 0x0102030405060708ULL);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), d.begin() + 20));
}

namespace {

struct Bind {
  WallClock::time_point at;
  std::uint64_t counter;
  std::array<std::uint8_t, 8> id;
  uf::BindTag tag;
  std::uint8_t channel;
};

// The relay's UDP endpoint: records every bind datagram with its time.
class RecordingRelay {
 public:
  RecordingRelay() : sock_({asio::ip::make_address("127.0.0.1"), 0}) {
    stamped_ = arrival_stamps_on(sock_);
    thread_ = std::thread([this] {
      while (!stop_) {
        auto got = sock_.recv(50ms);
        if (!got) continue;
        const auto& d = got->first;
        std::lock_guard lock(m_);
        if (d.size() != 36 || d[2] != uf::kTypeRelayBind) continue;
        Bind b{sock_.last_arrival(), uf::get_u64(d.data() + 12), {}, {}, d[3]};
        std::copy(d.begin() + 4, d.begin() + 12, b.id.begin());
        std::copy(d.begin() + 20, d.begin() + 36, b.tag.begin());
        binds_.push_back(b);
      }
    });
  }
  ~RecordingRelay() {
    stop_ = true;
    thread_.join();
  }
  // Whether the kernel stamps datagrams on arrival (the measured gaps depend on it).
  bool stamped() const { return stamped_; }
  std::uint16_t port() const { return sock_.local().port(); }
  std::vector<Bind> binds() {
    std::lock_guard lock(m_);
    return binds_;
  }
  // The per-session binds (counters below the burst's).
  std::vector<Bind> session_binds() {
    auto all = binds();
    std::erase_if(all, [](const Bind& b) { return b.counter >= uf::kRelayBurstFirstCounter; });
    return all;
  }

 private:
  TestSocket sock_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Bind> binds_;
  bool stamped_ = false;
};

const auto kMs = [](WallClock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

}  // namespace

TEST(RelayBinding, BurstThenPerSessionScheduleAndMeter) {
  RecordingRelay relay;
  ASSERT_TRUE(relay.stamped()) << "the kernel never stamped datagrams on arrival";
  wevi_zivara::rt::Runtime rt(2);
  uf::ActiveMuxSlot slot;
  // A session of its own on every run: the byte meters live as long as the process.
  static int run = 0;
  const std::string session = "relay-sess-" + std::to_string(::getpid()) + "-" + std::to_string(++run);
  auto meter = wevi_zivara::ws::get_or_create_relay_byte_meter(session, "host");
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/v1/relay/" + session + "?token=s3cr%20t";
  auto mux = asio::co_spawn(rt.executor(),
                            uf::HostUdpMux::connect_relay_outbound(rt.executor(), url,
                                                                   quiet_env(&wevi_zivara::rt::system_clock(), &slot)),
                            asio::use_future)
                 .get();
  ASSERT_TRUE(mux);
  ASSERT_TRUE(mux->relay());
  EXPECT_EQ(mux->relay()->port, relay.port());
  EXPECT_EQ(slot.get(), nullptr) << "a relay-bound multiplexer is never the active one";

  // Exactly four burst datagrams, counters 1,000,000 .. 1,000,003, about 0, 75, 275, 725 ms.
  ASSERT_TRUE(wevi_test::wait_until([&] { return relay.binds().size() >= 4; }, 30s));
  std::this_thread::sleep_for(300ms);  // room for a fifth that must not come (the burst has ended)
  auto burst = relay.binds();
  ASSERT_EQ(burst.size(), 4u);
  const auto tag = uf::derive_relay_udp_bind_mac(true, session, "s3cr t");
  const auto id = uf::derive_relay_udp_session_id(session);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(burst[i].counter, uf::kRelayBurstFirstCounter + i);
    EXPECT_EQ(burst[i].id, id);
    EXPECT_EQ(burst[i].tag, tag);
    EXPECT_EQ(burst[i].channel, 1);
  }
  EXPECT_GE(kMs(burst[1].at - burst[0].at), 73);
  EXPECT_GE(kMs(burst[2].at - burst[1].at), 198);
  EXPECT_GE(kMs(burst[3].at - burst[2].at), 448);

  // A session: binds at 0, 60, 240, 640 ms, then every 650 ms while the controller is silent.
  const auto key = uf::generate_relay_udp_session_key(session);
  auto reg = mux->register_session(key.key);
  ASSERT_TRUE(reg);
  ASSERT_TRUE(wevi_test::wait_until([&] { return relay.session_binds().size() >= 6; }, 30s));
  auto s = relay.session_binds();
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].counter, i + 1);
    EXPECT_EQ(s[i].tag, tag);
    EXPECT_TRUE(std::equal(s[i].id.begin(), s[i].id.end(), key.key.begin()));
  }
  const long lower[] = {58, 178, 398, 648, 648};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GE(kMs(s[i + 1].at - s[i].at), lower[i]) << i;
    EXPECT_LT(kMs(s[i + 1].at - s[i].at), 5000) << i;
  }

  // Datagrams of the session through the multiplexer count into the relay meter.
  TestSocket ctl({asio::ip::make_address("127.0.0.1"), 0});
  auto cipher = *uf::WrpUdpCipher::create(key.key);
  ctl.send(*cipher->seal_datagram(uf::kTypePing, 0, ping_payload(1, 1)),
           {asio::ip::make_address("127.0.0.1"), mux->local_port()});
  ASSERT_TRUE(ctl.recv());
  EXPECT_EQ(meter->bytes_in.load(), 45u);
  // The echo is counted right after its send, so maybe after it arrived.
  EXPECT_TRUE(wevi_test::wait_until([&] { return meter->bytes_out.load() >= 45u; }, 30s));
  EXPECT_EQ(meter->bytes_out.load(), 45u) << "the echo; bind datagrams are not counted";

  // Settled (a peer and a recent datagram): the interval after the first bind
  // sent once the peer is known is 8 s, then 650 ms again. Binds are told
  // apart by their send time: one sent just before may not be recorded yet.
  reg->first.preconfirm_peer(ctl.local());
  const auto confirmed_at = WallClock::now();
  auto sent_after_confirm = [&] {
    auto all = relay.session_binds();
    std::erase_if(all, [&](const Bind& b) { return b.at <= confirmed_at; });
    return all;
  };
  ASSERT_TRUE(wevi_test::wait_until([&] { return sent_after_confirm().size() >= 3; }, 60s));
  s = sent_after_confirm();
  const auto long_gap = kMs(s[1].at - s[0].at);
  EXPECT_GE(long_gap, 7990);
  EXPECT_LT(long_gap, 20000);
  EXPECT_GE(kMs(s[2].at - s[1].at), 648) << "5 s after the last datagram: not settled";
  EXPECT_LT(kMs(s[2].at - s[1].at), 5000);

  // Dropping the session stops its binds within one interval.
  {
    auto drop = std::move(reg->first);
  }
  const auto dropped_at = WallClock::now();
  std::this_thread::sleep_for(1500ms);  // more than one 650 ms interval, to see that nothing follows
  for (const auto& b : relay.session_binds()) EXPECT_LT(kMs(b.at - dropped_at), 700);
  mux->stop();
}

// The stop follows the first bind as soon as the test sees it; it says
// something only when it lands before the second (75 ms later), so a stop
// that a busy machine delayed past it is tried again with a new multiplexer.
TEST(RelayBinding, StoppedBeforeTheSecondSendEndsTheBurst) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    RecordingRelay relay;
    ASSERT_TRUE(relay.stamped()) << "the kernel never stamped datagrams on arrival";
    wevi_zivara::rt::Runtime rt(2);
    uf::ActiveMuxSlot slot;
    const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/v1/relay/short";
    auto mux = asio::co_spawn(rt.executor(),
                              uf::HostUdpMux::connect_relay_outbound(
                                  rt.executor(), url, quiet_env(&wevi_zivara::rt::system_clock(), &slot)),
                              asio::use_future)
                   .get();
    ASSERT_TRUE(mux);
    ASSERT_TRUE(wevi_test::wait_until([&] { return relay.binds().size() >= 1; }, 30s));
    mux->stop();
    const auto stopped_at = WallClock::now();
    std::this_thread::sleep_for(1000ms);  // longer than the whole burst
    const auto binds = relay.binds();
    if (binds.size() >= 2 && binds[1].at <= stopped_at) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stop never came before the second bind";
      continue;
    }
    EXPECT_LE(binds.size(), 1u) << "a bind after the stop";
    break;
  }
}

TEST(RelayBinding, NoMultiplexerForBadUrls) {
  wevi_zivara::rt::Runtime rt(1);
  uf::ActiveMuxSlot slot;
  for (const char* url : {"udp://127.0.0.1:5000/v1/relay/s", "ws://127.0.0.1:0/v1/relay/s", "ws://127.0.0.1:9/v2/x"}) {
    auto mux = asio::co_spawn(rt.executor(),
                              uf::HostUdpMux::connect_relay_outbound(
                                  rt.executor(), url, quiet_env(&wevi_zivara::rt::system_clock(), &slot)),
                              asio::use_future)
                   .get();
    EXPECT_FALSE(mux) << url;
  }
}
