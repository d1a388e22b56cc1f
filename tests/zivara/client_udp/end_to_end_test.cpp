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
//   stream, authenticates with the PIN, lists targets and downloads 16 MiB;
//   a subscribed stream's pictures come as fast-path fragments on the
//   stream's own socket, the only UDP socket in the controller's namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apk/sha256/sha256.hpp"
#include "support/lossy_link.hpp"
#include "support/ns_loop.hpp"
#include "support/temp_files.hpp"
#include "zivara/client/udp_path.hpp"
#include "zivara/client_media/live_fixture.hpp"
#include "zivara/server_udp/udp_host_fixture.hpp"
#include "zivara/udp_stream/client.hpp"

namespace {

namespace netns = wevi_test::netns;
namespace cl = wevi_zivara::client;
using wevi_test::host::eventually;
using namespace std::chrono_literals;

constexpr std::uint32_t kPicW = 128, kPicH = 96;  // 49,152 bytes of noise a picture
constexpr std::uint64_t kPicture = std::uint64_t{kPicW} * kPicH * 4;

// Bytes our host sent, counted by nft in its namespace: one counter per
// rule, each given in nft's own words (as it lists them).
class HostSentBytes {
 public:
  HostSentBytes(const netns::Namespace& ns, std::vector<std::string> rules) : ns_(ns), rules_(std::move(rules)) {
    std::string cmd =
        "nft add table inet wzcount && nft add chain inet wzcount out '{ type filter hook output priority 0; }'";
    for (const auto& r : rules_) cmd += " && nft add rule inet wzcount out " + r + " counter";
    ok_ = ns_.exec("sh -c \"" + cmd + "\"");
  }
  bool ok() const { return ok_; }
  // Per rule, in the order given.
  std::vector<std::uint64_t> bytes() const {
    std::vector<std::uint64_t> out(rules_.size(), 0);
    std::istringstream listing(netns::capture("ip netns exec " + ns_.name() + " nft list chain inet wzcount out"));
    for (std::string line; std::getline(listing, line);) {
      for (std::size_t i = 0; i < rules_.size(); ++i) {
        if (line.find(rules_[i] + " counter") == std::string::npos) continue;
        const auto at = line.find("bytes ");
        if (at != std::string::npos) out[i] = std::stoull(line.substr(at + 6));
      }
    }
    return out;
  }

 private:
  const netns::Namespace& ns_;
  std::vector<std::string> rules_;
  bool ok_ = false;
};

std::string sent_from(const char* proto, std::uint16_t port) {
  return std::string(proto) + " sport " + std::to_string(port);
}
// UDP datagrams from `port` of one type: the "WV" header's third byte.
std::string udp_of_type_from(std::uint16_t port, std::uint8_t type) {
  return sent_from("udp", port) + fmt::format(" @th,80,8 {:#x}", type);
}

// The UDP sockets in a namespace, one line each ("ss -uanH"'s lines).
std::vector<std::string> udp_sockets_in(const netns::Namespace& ns) {
  std::vector<std::string> out;
  std::istringstream listing(netns::capture("ip netns exec " + ns.name() + " ss -uanH"));
  for (std::string line; std::getline(listing, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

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

  // What each counter of `sent` grew by while ten more pictures reached
  // the store of `c`.
  std::vector<std::uint64_t> ten_pictures(cl::WrpZivaraClient& c, const HostSentBytes& sent) {
    auto before = sent.bytes();
    const auto from = c.frame_store->latest_seq().value_or(0);
    EXPECT_TRUE(eventually([&] { return c.frame_store->latest_seq().value_or(0) >= from + 10; }, 30s))
        << "pictures stopped at " << c.frame_store->latest_seq().value_or(0);
    auto after = sent.bytes();
    for (std::size_t i = 0; i < after.size(); ++i) after[i] -= before[i];
    return after;
  }

  wevi_zivara::udp_fast::ActiveMuxSlot slot_;
};

TEST_F(EndToEndTest, OurHostsPicturesTakeUdpFallBackToTheWebSocketWhileUdpIsBlockedAndComeBack) {
  if (auto why = netns::unavailable_reason({"nft"}); !why.empty()) GTEST_SKIP() << why;
  netns::LossyLink link({.delay = 10ms, .loss_a_to_b = 0.01, .loss_b_to_a = 0.01, .seed = 13});
  ASSERT_TRUE(link.ok()) << link.error();
  ASSERT_TRUE(start_host_in(link.a()));
  HostSentBytes sent(link.a(), {sent_from("udp", port_), sent_from("tcp", port_)});
  ASSERT_TRUE(sent.ok());
  const auto sent_tcp = [&] { return sent.bytes()[1]; };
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

  // Ten pictures the way each phase sends them: (UDP bytes, TCP bytes) sent
  // by the host meanwhile.
  const auto on = ten_pictures(*client, sent);
  EXPECT_GE(on[0], 10 * kPicture / 2) << "the pictures did not take UDP";
  EXPECT_LT(on[1], 2 * kPicture) << "the pictures took the WebSocket too";

  // All UDP to the host dropped: once the host has not heard the controller
  // for a while, its pictures come over the WebSocket; the session stays.
  const std::string block =
      "nft add table inet wzblock && nft add chain inet wzblock in '{ type filter hook input priority 0; }' && "
      "nft add rule inet wzblock in udp dport " +
      std::to_string(port_) + " drop";
  ASSERT_TRUE(link.a().exec("sh -c \"" + block + "\""));
  const auto tcp_blocked = sent_tcp();
  ASSERT_TRUE(eventually([&] { return sent_tcp() - tcp_blocked >= 3 * kPicture; }, 30s))
      << "no pictures came over the WebSocket";
  EXPECT_GE(ten_pictures(*client, sent)[1], 10 * kPicture / 2);
  EXPECT_TRUE(client->is_connected());

  // The rule gone: the fast path comes back and carries them again.
  ASSERT_TRUE(link.a().exec("nft delete table inet wzblock"));
  EXPECT_TRUE(eventually(
      [&] {
        const auto back = ten_pictures(*client, sent);
        return back[0] >= 10 * kPicture / 2 && back[1] < 2 * kPicture;
      },
      60s))
      << "the pictures did not come back to UDP";
  EXPECT_TRUE(client->is_connected());
  client.reset();
  release_clients();  // while the controller's namespace loop is still there
}

TEST_F(EndToEndTest, OverTheReliableUdpStreamTheControllerAuthenticatesListsAndDownloads16MiB) {
  if (auto why = netns::unavailable_reason({"nft", "ss"}); !why.empty()) GTEST_SKIP() << why;
  wevi_zivara::udp_stream::install_udp_stream_connector();
  netns::LossyLink link({.delay = 10ms, .loss_a_to_b = 0.01, .loss_b_to_a = 0.01, .seed = 17});
  ASSERT_TRUE(link.ok()) << link.error();
  ASSERT_TRUE(start_host_in(link.a()));
  // The host's fast-path video fragments and the stream's data segments.
  HostSentBytes sent(link.a(), {udp_of_type_from(port_, wevi_zivara::udp_fast::kTypeVideoData),
                                udp_of_type_from(port_, wevi_zivara::udp_stream::kTypeData)});
  ASSERT_TRUE(sent.ok());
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

  // The session's fast path rides on the stream's socket: a subscribed
  // stream's pictures come as fast-path fragments, not inside the stream,
  // and the controller's namespace holds that one UDP socket, to the host.
  ASSERT_TRUE(client->udp_fast) << "our host offers its fast path";
  const std::string host_at = std::string(netns::LossyLink::kAddrA) + ":" + std::to_string(port_);
  EXPECT_EQ(client->udp_fast->host_udp_addr.address().to_string() + ":" +
                std::to_string(client->udp_fast->host_udp_addr.port()),
            host_at);
  ASSERT_TRUE(eventually([&] { return client->udp_fast_active.load(); }, 20s)) << "the path never came up";
  auto sub = run_within(loop, client->subscribe_stream_with_codecs("display-0", 30, {}), 60s);
  ASSERT_TRUE(sub && sub->has_value()) << (sub ? sub->error() : "");
  {
    wevi_test::udp_host::FrameTicker ticker(*backend_, kPicW, kPicH, 1, 100ms);
    const auto during = ten_pictures(*client, sent);
    EXPECT_GE(during[0], 10 * kPicture / 2) << "the pictures did not take the fast path";
    EXPECT_LT(during[1], 2 * kPicture) << "the pictures came inside the stream";
  }
  const auto sockets = udp_sockets_in(link.b());
  ASSERT_EQ(sockets.size(), 1u) << "the controller's UDP sockets:\n" << fmt::format("{}", fmt::join(sockets, "\n"));
  const auto local = client->udp_fast->current().value()->socket->local_endpoint();
  const std::string local_at = local.address().to_string() + ":" + std::to_string(local.port());
  EXPECT_NE(sockets.front().find(local_at + " "), std::string::npos)
      << "not the fast path's socket: " << sockets.front();
  EXPECT_NE(sockets.front().find(" " + host_at), std::string::npos) << sockets.front();

  wevi_test::TempDir into;
  auto got = run_within(loop, client->download_zivara_file_to_dir("display-0", "big.bin", into.path().string()), 300s);
  ASSERT_TRUE(got && got->has_value()) << (got ? got->error() : "");
  EXPECT_EQ((*got)->total_bytes, kSize);
  const auto digest = [](const std::filesystem::path& p) {
    return wevi_apk::sha256::sha256_file_hex(p).value_or("unreadable");
  };
  EXPECT_EQ(digest(into.path() / "big.bin"), digest(src));
  EXPECT_GE(sent.bytes()[1], kSize) << "the file came inside the stream";
  EXPECT_GT(link.dropped(), 0u);
  EXPECT_TRUE(client->is_connected());
  client.reset();
  release_clients();
}

}  // namespace
