// The frame socket session delivering H.264 units of 10-600 KiB from a
// frame store to a reader on 127.0.0.1 (a C++ drain of the raw socket):
//   throughput, units stored as fast as the session takes them, against a
//   Node `ws` server (npm's, locked in tests/peers/npm) pushing the same payloads to the
//   same reader: "ratio frame_ws_vs_node_ws <x>" (ours over Node's MiB/s);
//   median store-to-reader latency at 60 units per second against
//   `send_binary_ws_frame` of each payload in a plain loop the moment it is
//   stored: "ratio latency_frame_ws_vs_raw <x>" (the raw loop's over ours).
// A busy machine's load drifts within seconds: the throughput runs take
// turns (ours, Node's, three times; the medians are compared), and the two
// latency sides run at once, each unit of one half a period after the
// other's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "support/peers.hpp"
#include "zivara/client/client.hpp"
#include "zivara/frame_ws/server.hpp"
#include "zivara/frame_ws/session.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/rt/queue.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/ws/tuned_socket.hpp"

namespace {

using namespace std::chrono_literals;
namespace cl = wevi_zivara::client;
namespace fws = wevi_zivara::frame_ws;
namespace rt = wevi_zivara::rt;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSizes[] = {10 << 10, 60 << 10, 100 << 10, 250 << 10, 600 << 10};
constexpr std::size_t kThroughputUnits = 3000;
constexpr std::size_t kLatencyUnits = 150;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The data of unit `seq`: the cycle's size; key frames carry SPS and PPS.
Bytes unit_data(std::uint32_t seq) {
  const std::size_t size = kSizes[seq % std::size(kSizes)];
  const bool key = seq % 30 == 1;
  Bytes b;
  b.reserve(size);
  if (key) b.insert(b.end(), {0, 0, 0, 1, 0x67, 0x42, 0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80});
  b.insert(b.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)});
  b.resize(size, 0xAB);
  return b;
}
cl::EncodedH264Frame unit(std::uint32_t seq, std::shared_ptr<const Bytes> data) {
  return cl::EncodedH264Frame{std::move(data), 1920, 1080, seq, 0, seq % 30 == 1, false};
}
// A unit whose last 8 bytes carry the time it is stored.
cl::EncodedH264Frame stamped_unit(std::uint32_t seq) {
  Bytes b = unit_data(seq);
  const auto t = now_ns();
  std::memcpy(b.data() + b.size() - sizeof t, &t, sizeof t);
  return unit(seq, std::make_shared<const Bytes>(std::move(b)));
}

// A blocking reader of server messages (unmasked binary frames).
class Reader {
 public:
  explicit Reader(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1, buf = 4 << 20;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Reader() { ::close(fd_); }
  bool ok() const { return ok_; }

  bool send(const void* p, std::size_t n) { return ::send(fd_, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); }
  // The upgrade; with a ticket, its first message too.
  bool upgrade(std::uint16_t port, const std::string& ticket) {
    const std::string req = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!send(req.data(), req.size())) return false;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos)
      if (::recv(fd_, &c, 1, 0) != 1)
        return false;
      else
        head += c;
    if (head.find(" 101 ") == std::string::npos) return false;
    if (ticket.empty()) return true;
    const std::string auth = R"({"op":"auth","ticket":")" + ticket + "\"}";
    // Masked with the key 0 0 0 0: the payload stays as it is.
    std::string f("\x81", 1);
    f += static_cast<char>(0x80 | auth.size());
    f.append(4, '\0');
    f += auth;
    return send(f.data(), f.size());
  }
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n) {
      auto got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // Reads messages until `keep` returns false; false when the stream ends.
  bool drain(const std::function<bool(const Bytes&)>& keep) {
    Bytes payload;
    for (;;) {
      std::uint8_t h[10];
      if (!read_exact(h, 2)) return false;
      std::uint64_t len = h[1] & 0x7F;
      if (len >= 126) {
        const std::size_t ext = len == 126 ? 2 : 8;
        if (!read_exact(h + 2, ext)) return false;
        len = 0;
        for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | h[2 + i];
      }
      payload.resize(len);
      if (len && !read_exact(payload.data(), len)) return false;
      if (!keep(payload)) return true;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

bool is_h264(const Bytes& m) { return m.size() > 20 && std::memcmp(m.data(), "H264", 4) == 0; }

// A controller client without a session, registered for host "bench".
struct OurSide {
  OurSide() {
    auto [ptx, prx] = rt::make_unbounded_queue<cl::OutboundItem>(runtime.executor());
    auto [rtx, rrx] = rt::make_unbounded_queue<cl::OutboundItem>(runtime.executor());
    auto [stx, srx] = rt::make_watch<bool>(false);
    packets.emplace(std::move(prx));
    requests.emplace(std::move(rrx));
    client = std::make_shared<cl::WrpZivaraClient>(cl::ClientIdentity{}, std::vector<wevi_proto::ZivaraTargetSummary>{},
                                                   std::move(ptx), std::move(rtx), std::move(stx));
    registry->insert("bench", client);
    port = fws::spawn_frame_ws_server_on_handle(runtime.executor(), registry, tickets);
  }
  // The session ends with its reader's socket (closed first) and lets go of
  // the client; only then may the runtime go.
  ~OurSide() {
    (void)wevi_test::wait_until([&] { return client.use_count() <= 2; }, 10s);
  }
  rt::Runtime runtime{1};
  std::optional<rt::QueueReceiver<cl::OutboundItem>> packets, requests;
  std::shared_ptr<cl::WrpZivaraClient> client;
  std::shared_ptr<cl::ClientRegistry> registry = std::make_shared<cl::ClientRegistry>();
  std::shared_ptr<fws::FrameWsTicketStore> tickets = std::make_shared<fws::FrameWsTicketStore>();
  std::uint16_t port = 0;
};

// MiB/s from the first message to the last, over `count` messages.
struct Meter {
  std::size_t seen = 0, bytes = 0;
  Clock::time_point first, last;
  void add(std::size_t n) {
    last = Clock::now();
    if (seen++ == 0) first = last;
    bytes += n;
  }
  double mib_s() const {
    const double s = std::chrono::duration<double>(last - first).count();
    return s > 0 ? static_cast<double>(bytes) / s / (1 << 20) : 0;
  }
};

std::optional<double> ours_throughput() {
  OurSide side;
  if (!side.port) return std::nullopt;
  Reader reader(side.port);
  if (!reader.ok() || !reader.upgrade(side.port, side.tickets->issue("bench"))) return std::nullopt;
  Meter m;
  std::thread read([&] {
    reader.drain([&](const Bytes& p) {
      if (!is_h264(p)) return true;
      m.add(p.size());
      // Units the store drops around a newer key frame never come: the
      // last one ends the run.
      std::uint32_t seq;
      std::memcpy(&seq, p.data() + 12, sizeof seq);
      return seq < kThroughputUnits;
    });
  });
  // Made beforehand, as the Node server's payloads are: one cycle of sizes
  // and key frames (30 units).
  std::vector<std::shared_ptr<const Bytes>> cycle;
  for (std::uint32_t seq = 0; seq < 30; ++seq) cycle.push_back(std::make_shared<const Bytes>(unit_data(seq)));
  auto& store = *side.client->frame_store;
  for (std::uint32_t seq = 1; seq <= kThroughputUnits; ++seq) {
    // At most 8 units ahead of what the session has handed out.
    while (seq > store.delivered_seq() + 8) std::this_thread::sleep_for(10us);
    store.store_h264(unit(seq, cycle[seq % 30]));
  }
  read.join();
  std::printf("frame_ws delivered %zu of %zu units\n", m.seen, kThroughputUnits);
  return m.mib_s();
}

std::optional<double> node_throughput() {
  std::string sizes;
  for (auto s : kSizes) sizes += (sizes.empty() ? "" : ",") + std::to_string(s + 20);  // as our packets
  if (!std::filesystem::exists(WEVI_NPM_PEERS_DIR "/node_modules/ws")) {
    std::fprintf(stderr, "no npm ws: run scripts/install-deps (npm ci in tests/peers/npm)\n");
    return std::nullopt;
  }
  wevi_test::Peer node({"env", "NODE_PATH=" WEVI_NPM_PEERS_DIR "/node_modules", "node",
                        WEVI_BENCH_FRAME_WS_DIR "/node_push.js", std::to_string(kThroughputUnits), sizes});
  auto port = node.wait_line("listening ");
  if (!port) {
    std::fprintf(stderr, "%s\n", node.describe().c_str());
    return std::nullopt;
  }
  const auto p = static_cast<std::uint16_t>(std::stoi(*port));
  Reader reader(p);
  if (!reader.ok() || !reader.upgrade(p, "")) return std::nullopt;
  Meter m;
  reader.drain([&](const Bytes& b) {
    m.add(b.size());
    return m.seen < kThroughputUnits;
  });
  if (m.seen < kThroughputUnits) return std::nullopt;
  return m.mib_s();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One side of the latency run: its reader, how a unit reaches it, and the
// store-to-reader latencies in microseconds its reader saw.
struct PacedSide {
  Reader& reader;
  std::function<void(std::uint32_t)> store;
  std::vector<double> lat;
};

// A unit every 1/60 s to each side, the second side's half a period after
// the first's, until the last unit. A stalled session may skip units before
// a key frame: fewer than `kLatencyUnits` may come.
void paced_latencies(PacedSide& a, PacedSide& b) {
  auto read = [](PacedSide& side) {
    return std::thread([&side] {
      side.reader.drain([&](const Bytes& p) {
        if (!is_h264(p)) return true;
        std::int64_t t;
        std::memcpy(&t, p.data() + p.size() - sizeof t, sizeof t);
        side.lat.push_back(static_cast<double>(now_ns() - t) / 1000.0);
        std::uint32_t seq;
        std::memcpy(&seq, p.data() + 12, sizeof seq);
        return seq < kLatencyUnits;
      });
    });
  };
  std::thread read_a = read(a), read_b = read(b);
  constexpr auto kPeriod = std::chrono::microseconds(16667);
  auto next = Clock::now();
  for (std::uint32_t seq = 1; seq <= kLatencyUnits; ++seq) {
    std::this_thread::sleep_until(next);
    a.store(seq);
    std::this_thread::sleep_until(next + kPeriod / 2);
    b.store(seq);
    next += kPeriod;
  }
  read_a.join();
  read_b.join();
}

asio::awaitable<void> raw_loop(asio::ip::tcp::acceptor acc, rt::QueueReceiver<Bytes> rx) {
  auto [ec, s] = co_await acc.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  wevi_zivara::ws::tune_loopback_frame_socket(s);
  s.non_blocking(true);
  for (;;) {
    auto item = co_await rx.pop();
    if (!item) co_return;
    auto op = fws::send_binary_ws_frame(s, *item);
    if (!co_await std::move(op)) co_return;
  }
}

struct Latencies {
  double ours_us = 0, raw_us = 0;
};

// Median latencies of our session and of the raw loop, side by side.
std::optional<Latencies> latencies() {
  OurSide side;
  if (!side.port) return std::nullopt;
  Reader ours_reader(side.port);
  if (!ours_reader.ok() || !ours_reader.upgrade(side.port, side.tickets->issue("bench"))) return std::nullopt;

  rt::Runtime raw_runtime{1};
  asio::ip::tcp::acceptor acc(raw_runtime.executor(), {asio::ip::address_v4::loopback(), 0});
  const auto raw_port = acc.local_endpoint().port();
  auto [tx, rx] = rt::make_unbounded_queue<Bytes>(raw_runtime.executor());
  asio::co_spawn(raw_runtime.executor(), raw_loop(std::move(acc), std::move(rx)), asio::detached);
  Reader raw_reader(raw_port);
  if (!raw_reader.ok()) return std::nullopt;

  PacedSide ours{ours_reader, [&](std::uint32_t seq) { side.client->frame_store->store_h264(stamped_unit(seq)); }, {}};
  PacedSide raw{
      raw_reader,
      [&](std::uint32_t seq) { tx.push(cl::LatestZivaraFrameStore::encode_magic_h264_packet(stamped_unit(seq))); },
      {}};
  paced_latencies(ours, raw);
  std::printf("frame_ws delivered %zu of %zu paced units\n", ours.lat.size(), kLatencyUnits);
  if (ours.lat.size() < kLatencyUnits / 2 || raw.lat.size() < kLatencyUnits) return std::nullopt;
  return Latencies{median(ours.lat), median(raw.lat)};
}

}  // namespace

int main() {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  constexpr int kRounds = 3;
  std::vector<double> ours, node;
  for (int round = 0; round < kRounds; ++round) {
    const auto o = ours_throughput();
    const auto n = node_throughput();
    if (!o || !n) return 1;
    std::printf("round %d throughput frame_ws: %.0f MiB/s, node_ws: %.0f MiB/s\n", round + 1, *o, *n);
    ours.push_back(*o);
    node.push_back(*n);
  }
  std::printf("throughput frame_ws: %.0f MiB/s (median of %d)\n", median(ours), kRounds);
  std::printf("throughput node_ws: %.0f MiB/s (median of %d)\n", median(node), kRounds);
  const auto lat = latencies();
  if (lat) {
    std::printf("median latency frame_ws: %.0f us\n", lat->ours_us);
    std::printf("median latency raw send_binary_ws_frame loop: %.0f us\n", lat->raw_us);
  }
  std::printf("ratio frame_ws_vs_node_ws %.2f\n", median(ours) / median(node));
  if (lat) std::printf("ratio latency_frame_ws_vs_raw %.2f\n", lat->raw_us / lat->ours_us);
  return lat ? 0 : 1;
}
