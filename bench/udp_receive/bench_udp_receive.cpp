// Frame latency from our host to our controller's frame store across a lossy
// link made in namespaces (10 ms each way, so 20 ms of round trip, and 2 %
// loss each way): 30 access units a second of 60 KB each, pushed into the
// host's backend with their send time inside, taken out of the controller's
// store in order as the web view's decoder takes them. Once over the UDP
// fast path (our host's own offer) and once on a session without it, whose
// WebSocket runs over kernel TCP (the namespace's default congestion
// control, named in the output), on the same link with the same units:
// "ratio p95_lossy_udp_vs_ws <x>" (the WebSocket's 95th percentile over
// ours). A unit never handed out counts as 5 s past the run's last send.
// Needs root; without it the comparison says why and prints no ratio.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>

#include "proto/wire/video_packet.hpp"
#include "support/host/fake_backend.hpp"
#include "support/lossy_link.hpp"
#include "support/ns_loop.hpp"
#include "support/peers.hpp"
#include "support/temp_files.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/server/listener.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"
#include "zivara/udp_fast/mux_fixture.hpp"

namespace cl = wevi_zivara::client;
namespace srv = wevi_zivara::server;
namespace netns = wevi_test::netns;
namespace wire = wevi_proto::wire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kUnitBytes = 60 * 1024;
constexpr std::uint32_t kUnits = 450;  // 15 s at 30 a second
constexpr std::uint32_t kKeyEvery = 30;
constexpr auto kInterval = std::chrono::microseconds(33333);
constexpr char kMark[] = "WZT";  // then the send time: 16 hex digits of steady-clock nanoseconds

// An Annex B access unit without zero bytes past its start codes: a key
// frame (parameter sets and an IDR slice) or a delta slice, carrying its
// send time.
std::vector<std::uint8_t> access_unit(bool key, Clock::time_point sent) {
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  static constexpr std::uint8_t kSps[] = {0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0x40, 0x50, 0x1E, 0xD0};
  static constexpr std::uint8_t kPps[] = {0x68, 0xCE, 0x3C, 0x80};
  std::vector<std::uint8_t> u;
  auto nal = [&](std::initializer_list<std::uint8_t> head) {
    u.insert(u.end(), std::begin(kStart), std::end(kStart));
    u.insert(u.end(), head);
  };
  if (key) {
    u.insert(u.end(), std::begin(kStart), std::end(kStart));
    u.insert(u.end(), std::begin(kSps), std::end(kSps));
    u.insert(u.end(), std::begin(kStart), std::end(kStart));
    u.insert(u.end(), std::begin(kPps), std::end(kPps));
    nal({0x65, 0x88, 0x84});
  } else {
    nal({0x41, 0x9A});
  }
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s%016" PRIx64, kMark,
                static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count()));
  u.insert(u.end(), stamp, stamp + std::strlen(stamp));
  u.resize(kUnitBytes, 0x5A);
  return u;
}

// The send time a handed-out unit carries.
std::optional<Clock::time_point> send_time_of(std::span<const std::uint8_t> packet) {
  const auto at = std::search(packet.begin(), packet.end(), kMark, kMark + 3);
  if (packet.end() - at < 3 + 16) return std::nullopt;
  const std::string hex(at + 3, at + 3 + 16);
  return Clock::time_point(std::chrono::nanoseconds(std::strtoull(hex.c_str(), nullptr, 16)));
}

struct Percentiles {
  double p50 = 0, p95 = 0, p99 = 0;
  std::uint32_t handed = 0;
};

using Backend = wevi_test::host::NiceFakeHostBackend;

// Our host in namespace A on the link's address: the listener with its UDP
// multiplexer (in quiet surroundings: no STUN, no router), the fake backend
// serving the pushed units.
struct Host {
  std::shared_ptr<Backend> backend = std::make_shared<Backend>("bench-udp-receive-host");
  wevi_zivara::udp_fast::ActiveMuxSlot slot;
  std::optional<wevi_zivara::rt::WatchSender<bool>> stop;
  std::uint16_t port = 0;

  explicit Host(const netns::Namespace& ns) {
    testing::Mock::AllowLeak(backend.get());
    wevi_proto::ZivaraTargetSummary t;
    t.id = "display-0";
    t.name = "Desktop";
    t.status = "online";
    backend->set_targets({t});
    port = netns::in_netns(ns.name(), [&]() -> std::uint16_t {
      auto [tx, rx] = wevi_zivara::rt::make_watch<bool>(false);
      stop.emplace(std::move(tx));
      srv::ListenerOptions opts;
      opts.port_mapper = [](std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>) {};
      opts.udp_env = wevi_test::udp::quiet_env(&wevi_zivara::rt::system_clock(), &slot);
      auto p = srv::spawn_wrp_host_server(std::string(netns::LossyLink::kAddrA) + ":0", backend, std::move(rx), opts);
      if (!p) std::fprintf(stderr, "host: %s\n", p.error().c_str());
      return p.value_or(0);
    });
  }
  ~Host() {
    if (stop) stop->send(true);
  }
};

// One session from namespace B: connect (with the fast path or without),
// subscribe to H.264, push the units at 30 a second and take them out of
// the store as the decoder would. `first_seq` continues the backend's
// numbering across sessions.
std::optional<Percentiles> one_run(const netns::LossyLink& link, Host& host, bool fast, std::uint32_t first_seq) {
  netns::NsLoop loop(link.b().name());
  if (!loop.ok()) return std::nullopt;
  cl::ConnectArgs a;
  a.address = std::string(netns::LossyLink::kAddrA) + ":" + std::to_string(host.port);
  a.client_name = "bench";
  a.client_platform = "linux";
  a.security_pin = *host.backend->pin;
  cl::ConnectContext ctx;
  if (!fast)
    ctx.amend_welcome = [](wevi_proto::event::Welcome& w) {
      w.udp_port.reset();
      w.udp_key_hex.reset();
    };
  auto c = loop.run(cl::connect_with_account(a, std::move(ctx)));
  if (!c) {
    std::fprintf(stderr, "connect: %s\n", c.error().c_str());
    return std::nullopt;
  }
  auto client = std::move(*c);
  const bool up = wevi_test::wait_until([&] { return client->udp_fast_active.load(); }, 20s);
  if (fast != up) {
    std::fprintf(stderr, "the fast path is %s\n", up ? "up on the session without it" : "not up");
    client->disconnect();
    return std::nullopt;
  }
  if (auto s = loop.run(client->subscribe_stream_with_codecs("display-0", 30, {3})); !s) {
    std::fprintf(stderr, "subscribe: %s\n", s.error().c_str());
    client->disconnect();
    return std::nullopt;
  }

  const std::uint64_t dropped_before = link.dropped();
  std::vector<Clock::time_point> sent(kUnits), handed(kUnits);
  std::atomic<std::uint32_t> count{0};
  std::atomic<bool> done{false};
  std::thread decoder([&] {
    auto& store = *client->frame_store;
    std::uint32_t last = first_seq - 1;
    while (!done) {
      auto p = store.encode_next_h264_packet(last);
      if (p.request_keyframe) (void)client->request_keyframe_with_flags(0);
      if (p.packet.empty()) {
        std::this_thread::sleep_for(250us);
        continue;
      }
      const auto now = Clock::now();
      last = p.seq;
      if (p.seq < first_seq || p.seq >= first_seq + kUnits || !send_time_of(p.packet)) continue;
      handed[p.seq - first_seq] = now;
      ++count;
    }
  });
  const auto start = Clock::now();
  for (std::uint32_t i = 0; i < kUnits; ++i) {
    std::this_thread::sleep_until(start + kInterval * i);
    sent[i] = Clock::now();
    const bool key = i % kKeyEvery == 0;
    host.backend->push_video_unit(srv::HostVideoFrame{1280, 720, first_seq + i, 0, key,
                                                      wire::wire_byte(wire::VideoFrameCodec::H264AnnexB),
                                                      std::make_shared<const cl::Bytes>(access_unit(key, sent[i]))});
  }
  wevi_test::wait_until([&] { return count.load() == kUnits; }, 5s);
  done = true;
  decoder.join();
  std::printf("%s: %u of %u units handed out, %" PRIu64 " video loss events, %" PRIu64 " packets dropped by the link\n",
              fast ? "fast path" : "WebSocket", count.load(), kUnits, client->video_loss_events.load(),
              link.dropped() - dropped_before);
  // Its tasks let go of it while the namespace loop still runs.
  client->disconnect();
  wevi_test::wait_until([&] { return client.use_count() == 1; }, 10s);
  client.reset();

  std::vector<double> lat;
  for (std::uint32_t i = 0; i < kUnits; ++i) {
    const auto end = handed[i] == Clock::time_point{} ? sent.back() + 5s : handed[i];
    lat.push_back(std::chrono::duration<double, std::milli>(end - sent[i]).count());
  }
  std::sort(lat.begin(), lat.end());
  const auto at = [&](std::size_t pct) { return lat[std::min(lat.size() - 1, lat.size() * pct / 100)]; };
  return Percentiles{at(50), at(95), at(99), count.load()};
}

}  // namespace

int main() {
  const std::string why = netns::unavailable_reason();
  if (!why.empty()) {
    std::printf("p95_lossy_udp_vs_ws: skipped (%s)\n", why.c_str());
    return 0;
  }
  wevi_test::TempDir data;
  wevi_zivara::e2ee::init_global_pinned_hosts(data.path());
  netns::LossyLink link({.delay = 10ms, .loss_a_to_b = 0.02, .loss_b_to_a = 0.02, .seed = 9});
  if (!link.ok()) {
    std::printf("p95_lossy_udp_vs_ws: skipped (%s)\n", link.error().c_str());
    return 0;
  }
  Host host(link.a());
  if (host.port == 0) return 1;
  const auto ours = one_run(link, host, true, 1);
  const auto ws = one_run(link, host, false, 1 + kUnits);
  if (!ours || !ws) {
    std::printf("p95_lossy_udp_vs_ws: a side did not run\n");
    return 1;
  }
  std::printf("send to hand-out of 60 KB units at 30/s over 20 ms RTT, 2%% loss each way (p50 / p95 / p99):\n");
  const std::string congestion =
      netns::capture("ip netns exec " + link.b().name() + " sysctl -n net.ipv4.tcp_congestion_control");
  std::printf(
      "  fast path %.1f / %.1f / %.1f ms\n  WebSocket %.1f / %.1f / %.1f ms (TCP: %s, the namespace's default)\n",
      ours->p50, ours->p95, ours->p99, ws->p50, ws->p95, ws->p99, congestion.substr(0, congestion.find('\n')).c_str());
  std::printf("ratio p95_lossy_udp_vs_ws %.2f\n", ws->p95 / ours->p95);
  return 0;
}
