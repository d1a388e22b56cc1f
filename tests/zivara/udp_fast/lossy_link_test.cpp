// Video frames over a link that loses and delays packets: the multiplexer
// in one namespace, the controller end in another, our forwarder between.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>

#include "support/peers.hpp"
#include "zivara/udp_fast/lossy_fixture.hpp"

using namespace wevi_test::udp;
namespace netns = wevi_test::netns;

namespace {

uf::Bytes numbered_frame(std::uint32_t n, std::size_t len) {
  std::mt19937 rng(n);
  uf::Bytes b(len);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  uf::put_u32(b.data(), n);
  return b;
}

struct Outcome {
  ControllerStats stats;
  std::size_t identical = 0;
  std::size_t differing = 0;
};

Outcome send_frames_over(double loss, std::size_t frame_len, std::uint32_t count, std::uint8_t group) {
  Outcome out;
  netns::LossyLink link({.delay = std::chrono::milliseconds(10),
                         .loss_a_to_b = loss,
                         .loss_b_to_a = loss,
                         .seed = static_cast<std::uint32_t>(frame_len)});
  EXPECT_TRUE(link.ok()) << link.error();
  if (!link.ok()) return out;
  const auto key = key_of(11);
  HostEnd host(link.a().name(), key, /*fec_enabled=*/group != 0);
  EXPECT_TRUE(host.mux);
  if (!host.mux) return out;

  std::map<std::uint32_t, uf::Bytes> sent;
  for (std::uint32_t n = 1; n <= count; ++n) sent[n] = numbered_frame(n, frame_len);
  std::mutex m;
  std::atomic<bool> controller_ready{false};
  std::optional<udp::endpoint> controller_addr;
  std::atomic<std::size_t> seen{0};
  std::set<std::uint32_t> seen_numbers;
  std::atomic<bool> sending_done{false};
  std::atomic<std::int64_t> done_at_ns{0};
  // Every frame seen, or 2 s after the last one was sent (late retransmissions included).
  auto finished = [&] {
    if (seen.load() == count) return true;
    if (!sending_done) return false;
    return std::chrono::steady_clock::now().time_since_epoch().count() - done_at_ns.load() > 2'000'000'000;
  };

  netns::NsThread controller(link.b().name(), [&] {
    ControllerEnd c(key);
    {
      std::lock_guard lock(m);
      controller_addr = c.local();
    }
    auto rtt = c.ping(host.addr());
    EXPECT_TRUE(rtt) << "no echo across the link";
    if (rtt) {
      EXPECT_GE(*rtt, std::chrono::milliseconds(19)) << "the link delays 10 ms each way";
    }
    controller_ready = true;
    out.stats = c.run(
        host.addr(), finished,
        [&](const uf::Bytes& f, auto) {
          ++seen;
          const std::uint32_t n = f.size() >= 4 ? uf::get_u32(f.data()) : 0;
          std::lock_guard lock(m);
          seen_numbers.insert(n);
          auto it = sent.find(n);
          (it != sent.end() && it->second == f) ? ++out.identical : ++out.differing;
        },
        std::chrono::milliseconds(60000 + 200 * count));
  });
  EXPECT_TRUE(wevi_test::wait_until([&] { return controller_ready.load(); }, std::chrono::milliseconds(60000)));
  if (controller_ready) {
    std::lock_guard lock(m);
    host.handle->preconfirm_peer(*controller_addr);
  }
  for (std::uint32_t n = 1; n <= count && controller_ready; ++n) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(33);
    EXPECT_TRUE(host.send_frame(n, sent[n], group)) << n;
    // The next frame follows the frame rate, but not before this one is complete (or
    // given up after 3 s): a machine too busy to keep up with the rate would otherwise
    // overflow the link's queues and lose more than the link's own loss.
    wevi_test::wait_until(
        [&] {
          std::lock_guard lock(m);
          return seen_numbers.contains(n);
        },
        std::chrono::milliseconds(3000));
    std::this_thread::sleep_until(next);
  }
  done_at_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  sending_done = true;
  controller.join();
  EXPECT_GT(link.dropped(), 0u) << "the link lost nothing: the test shows nothing";
  return out;
}

}  // namespace

struct LinkCase {
  double loss;
  std::size_t frame_len;
  std::uint8_t group;  // 0: no parity, every loss needs a retransmission
};

class LossyLinkFrames : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LossyLinkFrames, RebuiltByteIdenticalFromParityAndNacks) {
  WEVI_REQUIRE_NETNS();
  const auto c = GetParam();
  const std::uint32_t count = c.frame_len > 100000 ? 30 : 60;
  auto o = send_frames_over(c.loss, c.frame_len, count, c.group);
  const std::string stats = "completed " + std::to_string(o.identical) + " of " + std::to_string(count) +
                            ", by parity " + std::to_string(o.stats.by_parity) + ", by retransmission " +
                            std::to_string(o.stats.by_rtx) + ", NACKs " + std::to_string(o.stats.nacks_sent);
  EXPECT_EQ(o.differing, 0u) << "every completed frame equals the frame sent; " << stats;
  // A frame whose fragment and both requests for it are lost is given up;
  // at these loss rates that is rare.
  EXPECT_GE(o.identical, count * 95 / 100) << stats;
  if (c.group == 0) {
    EXPECT_GT(o.stats.by_rtx, 0u) << "losses were repaired by retransmission; " << stats;
    EXPECT_EQ(o.stats.by_parity, 0u) << stats;
  } else {
    EXPECT_GT(o.stats.by_parity, 0u) << "some frames were rebuilt by parity; " << stats;
  }
  if (c.loss >= 0.05) {
    EXPECT_GT(o.stats.by_rtx, 0u) << "two losses in a group need a retransmission; " << stats;
  }
}

INSTANTIATE_TEST_SUITE_P(LossAndSize, LossyLinkFrames,
                         ::testing::Values(LinkCase{0.01, 30000, 4}, LinkCase{0.01, 200000, 4},
                                           LinkCase{0.05, 30000, 4}, LinkCase{0.05, 200000, 4},
                                           LinkCase{0.01, 30000, 0}, LinkCase{0.01, 200000, 0}),
                         [](const auto& info) {
                           const auto& c = info.param;
                           return "loss" + std::to_string(int(c.loss * 100)) + "_" +
                                  std::to_string(c.frame_len / 1000) + "KB_group" + std::to_string(c.group);
                         });
