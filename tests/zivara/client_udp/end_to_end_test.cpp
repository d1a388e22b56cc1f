// Our host and our controller end to end across the lossy link of the test
// support (10 ms each way, 1 % loss each way), the host in namespace A and
// the controller in B:
//
//   controller (B) --- R: forwarder, 1 % loss, 10 ms each way --- host (A, 10.78.1.1)
//
// - a subscribed stream's pictures take our host's own fast path, move to
//   the WebSocket while nft in A drops all UDP to the host, and come back
//   once the rule goes; what went which way is counted by nft in A;
// - the controller reaches the host at "udp://" over the reliable UDP
//   stream, authenticates with the PIN, lists targets and downloads 16 MiB.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "apk/sha256/sha256.hpp"
#include "support/lossy_link.hpp"
#include "support/ns_loop.hpp"
#include "support/temp_files.hpp"
#include "zivara/client_media/live_fixture.hpp"
#include "zivara/server_udp/udp_host_fixture.hpp"
#include "zivara/udp_stream/client.hpp"

namespace {

namespace netns = wevi_test::netns;
namespace cl = wevi_zivara::client;
using wevi_test::host::eventually;
using namespace std::chrono_literals;

constexpr std::uint32_t kPicW = 128, kPicH = 96;  // 49,152 bytes of noise a picture

// Bytes our host sent from its port, UDP and TCP apart, counted by nft in
// its namespace.
class HostSentBytes {
 public:
  HostSentBytes(const netns::Namespace& ns, std::uint16_t port) : ns_(ns), port_(std::to_string(port)) {
    ok_ = ns_.exec(
        "sh -c \"nft add table inet wzcount && nft add chain inet wzcount out '{ type filter hook output priority 0; "
        "}' && nft add rule inet wzcount out udp sport " +
        port_ + " counter && nft add rule inet wzcount out tcp sport " + port_ + " counter\"");
  }
  bool ok() const { return ok_; }
  std::uint64_t udp() const { return bytes_after("udp sport " + port_); }
  std::uint64_t tcp() const { return bytes_after("tcp sport " + port_); }

 private:
  std::uint64_t bytes_after(const std::string& match) const {
    std::istringstream listing(netns::capture("ip netns exec " + ns_.name() + " nft list chain inet wzcount out"));
    for (std::string line; std::getline(listing, line);) {
      if (line.find(match) == std::string::npos) continue;
      const auto at = line.find("bytes ");
      if (at != std::string::npos) return std::stoull(line.substr(at + 6));
    }
    return 0;
  }
  const netns::Namespace& ns_;
  std::string port_;
  bool ok_ = false;
};

class EndToEndTest : public wevi_test::client_media::LiveMediaTest {
 protected:
  void SetUp() override {
    LiveMediaTest::SetUp();
    backend_->set_targets({wevi_test::client::target("display-0")});
    udp_env_ = wevi_test::udp::quiet_env(&wevi_zivara::rt::system_clock(), &slot_);
  }
  // Our host's listener (and its multiplexer on the same port) on the
  // link's address in `ns`; false (with the test failed) when it did not start.
  bool start_host_in(const netns::Namespace& ns) {
    netns::in_netns(ns.name(), [&] { start(std::string(netns::LossyLink::kAddrA) + ":0"); });
    return port_ != 0;
  }
  cl::ConnectArgs args_to(const std::string& address) const {
    auto a = args(*backend_->pin);
    a.address = address;
    return a;
  }
  template <class T>
  std::optional<T> run_within(netns::NsLoop& loop, asio::awaitable<T> op, std::chrono::seconds limit) {
    auto f = asio::co_spawn(loop.io(), std::move(op), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "did not finish in " << limit.count() << " s";
      std::abort();
    }
    return f.get();
  }

  wevi_zivara::udp_fast::ActiveMuxSlot slot_;
};

TEST_F(EndToEndTest, OurHostsPicturesTakeUdpFallBackToTheWebSocketWhileUdpIsBlockedAndComeBack) {
  if (auto why = netns::unavailable_reason({"nft"}); !why.empty()) GTEST_SKIP() << why;
  netns::LossyLink link({.delay = 10ms, .loss_a_to_b = 0.01, .loss_b_to_a = 0.01, .seed = 13});
  ASSERT_TRUE(link.ok()) << link.error();
  ASSERT_TRUE(start_host_in(link.a()));
  HostSentBytes sent(link.a(), port_);
  ASSERT_TRUE(sent.ok());
  netns::NsLoop loop(link.b().name());
  ASSERT_TRUE(loop.ok());
  auto client = keep(loop.run(cl::connect_with_account(
      args_to(std::string(netns::LossyLink::kAddrA) + ":" + std::to_string(port_)), context())));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->udp_fast) << "our host offers its fast path";
  ASSERT_TRUE(eventually([&] { return client->udp_fast_active.load(); }, 20s)) << "the path never came up";
  auto sub = loop.run(client->subscribe_stream_with_codecs("display-0", 30, {}));
  ASSERT_TRUE(sub.has_value()) << sub.error();
  wevi_test::udp_host::FrameTicker ticker(*backend_, kPicW, kPicH, 1, 100ms);
  constexpr std::uint64_t kPicture = std::uint64_t{kPicW} * kPicH * 4;

  // Ten pictures the way each phase sends them: (UDP bytes, TCP bytes) sent
  // by the host meanwhile.
  auto ten_pictures = [&]() -> std::pair<std::uint64_t, std::uint64_t> {
    const auto udp0 = sent.udp(), tcp0 = sent.tcp();
    const auto from = client->frame_store->latest_seq().value_or(0);
    EXPECT_TRUE(eventually([&] { return client->frame_store->latest_seq().value_or(0) >= from + 10; }, 30s))
        << "pictures stopped at " << client->frame_store->latest_seq().value_or(0);
    return {sent.udp() - udp0, sent.tcp() - tcp0};
  };
  const auto [udp_on, tcp_on] = ten_pictures();
  EXPECT_GE(udp_on, 10 * kPicture / 2) << "the pictures did not take UDP";
  EXPECT_LT(tcp_on, 2 * kPicture) << "the pictures took the WebSocket too";

  // All UDP to the host dropped: once the host has not heard the controller
  // for a while, its pictures come over the WebSocket; the session stays.
  const std::string block =
      "nft add table inet wzblock && nft add chain inet wzblock in '{ type filter hook input priority 0; }' && "
      "nft add rule inet wzblock in udp dport " +
      std::to_string(port_) + " drop";
  ASSERT_TRUE(link.a().exec("sh -c \"" + block + "\""));
  const auto tcp_blocked = sent.tcp();
  ASSERT_TRUE(eventually([&] { return sent.tcp() - tcp_blocked >= 3 * kPicture; }, 30s))
      << "no pictures came over the WebSocket";
  EXPECT_GE(ten_pictures().second, 10 * kPicture / 2);
  EXPECT_TRUE(client->is_connected());

  // The rule gone: the fast path comes back and carries them again.
  ASSERT_TRUE(link.a().exec("nft delete table inet wzblock"));
  EXPECT_TRUE(eventually(
      [&] {
        const auto [udp_back, tcp_back] = ten_pictures();
        return udp_back >= 10 * kPicture / 2 && tcp_back < 2 * kPicture;
      },
      60s))
      << "the pictures did not come back to UDP";
  EXPECT_TRUE(client->is_connected());
  client.reset();
  release_clients();  // while the controller's namespace loop is still there
}

TEST_F(EndToEndTest, OverTheReliableUdpStreamTheControllerAuthenticatesListsAndDownloads16MiB) {
  WEVI_REQUIRE_NETNS();
  wevi_zivara::udp_stream::install_udp_stream_connector();
  netns::LossyLink link({.delay = 10ms, .loss_a_to_b = 0.01, .loss_b_to_a = 0.01, .seed = 17});
  ASSERT_TRUE(link.ok()) << link.error();
  ASSERT_TRUE(start_host_in(link.a()));
  constexpr std::uint64_t kSize = 16u << 20;
  std::filesystem::create_directories(backend_->files_dir());
  const auto src = backend_->files_dir() / "big.bin";
  {
    std::mt19937_64 rng(5);
    std::ofstream out(src, std::ios::binary);
    for (std::uint64_t i = 0; i < kSize / 8; ++i) {
      const std::uint64_t w = rng();
      out.write(reinterpret_cast<const char*>(&w), 8);
    }
  }
  netns::NsLoop loop(link.b().name());
  ASSERT_TRUE(loop.ok());
  auto client = keep(loop.run(cl::connect_with_account(
      args_to("udp://" + std::string(netns::LossyLink::kAddrA) + ":" + std::to_string(port_)), context())));
  ASSERT_TRUE(client) << "no session over the UDP stream";
  auto targets = run_within(loop, client->refresh_targets(), 60s);
  ASSERT_TRUE(targets && targets->has_value()) << (targets ? targets->error() : "");
  ASSERT_EQ((*targets)->size(), 1u);
  EXPECT_EQ((*targets)->front().id, "display-0");

  wevi_test::TempDir into;
  auto got = run_within(loop, client->download_zivara_file_to_dir("display-0", "big.bin", into.path().string()), 300s);
  ASSERT_TRUE(got && got->has_value()) << (got ? got->error() : "");
  EXPECT_EQ((*got)->total_bytes, kSize);
  const auto digest = [](const std::filesystem::path& p) {
    return wevi_apk::sha256::sha256_file_hex(p).value_or("unreadable");
  };
  EXPECT_EQ(digest(into.path() / "big.bin"), digest(src));
  EXPECT_GT(link.dropped(), 0u);
  EXPECT_TRUE(client->is_connected());
  client.reset();
  release_clients();
}

}  // namespace
