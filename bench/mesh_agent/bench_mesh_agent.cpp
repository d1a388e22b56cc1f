// The mesh agent on loopback:
// - a 1,000-node "directory_snapshot" taken from the socket into the handle's `nodes`
//   (our agent, its session loop and reader), against nlohmann::json::parse of the same
//   text. The cloud here is a small server on our own WebSocket code that writes the
//   snapshot and a ping: the pong coming back says the agent has stored the list;
// - heartbeat to "heartbeat_ack" round trips through the agent (its clock moved on one
//   period, the agent woken, until the ack has set `online`), against npm's `ws`
//   sending the same heartbeat text to the same test cloud (cloud_fixture.py).
// Both sides of each comparison run in turn, in batches, so that both see the same load.
// Medians over many rounds; ends with "ratio directory_snapshot_vs_nlohmann <x>" and
// "ratio heartbeat_rtt_vs_node_ws <x>".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "proto/signal/envelope.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/mesh_nodes.hpp"
#include "support/piped_process.hpp"
#include "support/temp_files.hpp"
#include "zivara/cloud/agent/mesh_agent.hpp"
#include "zivara/cloud/agent/signal_session.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/recv_buffer.hpp"
#include "zivara/ws/stream.hpp"
#include "zivara/ws/upgrade.hpp"

namespace {

using namespace std::chrono_literals;
namespace cloud = wevi_zivara::cloud;
namespace rt = wevi_zivara::rt;
namespace ws = wevi_zivara::ws;
using Envelope = wevi_proto::cloud::SignalEnvelope;
using SteadyClock = std::chrono::steady_clock;

constexpr int kNodes = 1000;
constexpr int kSnapshotRounds = 300;
// The first batch of each side warms up and is not counted.
constexpr int kHeartbeatBatch = 200;
constexpr int kHeartbeatBatches = 10;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double us_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count();
}

wevi_proto::cloud::MeshDeviceRegistration registration() {
  wevi_proto::cloud::MeshDeviceRegistration r;
  r.device_id = "bench-device";
  r.display_name = "Bench";
  r.os_platform = "linux";
  r.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
  r.public_key_hex = std::string(64, 'a');
  return r;
}

// Sources that answer at once: the agent asks the network for nothing.
cloud::SignalAddrSources no_addrs() {
  cloud::SignalAddrSources s;
  s.lan_ips = [](std::uint16_t) { return std::vector<std::string>{}; };
  s.portmap_wan = [] { return std::vector<std::string>{}; };
  s.mux_wan = [](std::chrono::milliseconds) -> asio::awaitable<std::vector<std::string>> {
    co_return std::vector<std::string>{};
  };
  s.stun = [](std::chrono::milliseconds) -> asio::awaitable<std::optional<asio::ip::address>> {
    co_return std::nullopt;
  };
  s.whoami = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return s;
}

// The agent on a manual clock that moves only when the benchmark says.
struct Agent {
  rt::ManualClock clock;
  wevi_zivara::net_profile::NetworkProfileCache profiles{
      std::string(wevi_zivara::net_profile::builtin_cloud_authority_pubkey_hex()), clock};
  std::optional<cloud::CloudMeshHandle> handle;

  explicit Agent(const std::string& base) {
    cloud::MeshAgentEnv env;
    env.clock = &clock;
    env.clock_poll = std::chrono::hours(1);
    env.resolve_bases = [](std::string_view configured) {
      return wevi_zivara::cloud::ResolvedCloudBase{std::string(configured), {}};
    };
    env.addrs = no_addrs();
    env.profiles = &profiles;
    handle.emplace(cloud::spawn_cloud_mesh_agent(base, "bench-token", registration(), nullptr, std::move(env)));
  }
  ~Agent() {
    handle->stop_signal->send(true);
    // The agent's task has ended once it let go of its copies of the cells.
    const auto deadline = SteadyClock::now() + 10s;
    while (handle->online.use_count() > 1 && SteadyClock::now() < deadline) std::this_thread::yield();
  }
  bool wait_online(std::chrono::milliseconds limit = 10s) const {
    const auto deadline = SteadyClock::now() + limit;
    while (!handle->online->load()) {
      if (SteadyClock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

// A signaling cloud on our own WebSocket code for one agent: answers its registration,
// then on each round writes the prepared bytes and a ping, and completes the round
// when the pong is back.
class SnapshotCloud {
 public:
  SnapshotCloud() { asio::co_spawn(rt_.executor(), serve(), asio::detached); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Writes `bytes` and a ping; ready once the pong came back.
  std::future<void> round(const std::vector<std::uint8_t>& bytes) {
    pong_ = std::promise<void>();
    auto done = pong_.get_future();
    asio::co_spawn(
        rt_.executor(),
        [this, &bytes]() -> asio::awaitable<void> {
          if (!co_await stream_->write_all(asio::buffer(bytes))) co_return;
          (void)co_await ws::write_ws_frame(*stream_, ws::opcode::ping, {}, false);
        },
        asio::detached);
    return done;
  }

 private:
  asio::awaitable<void> serve() {
    auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto up = co_await ws::accept_ws_upgrade(std::move(s));
    if (!up) co_return;
    stream_.emplace(std::move(up->second));
    ws::RecvBuffer rx;
    ws::WsFragmentState frag;
    for (;;) {
      auto f = co_await ws::read_ws_frame(*stream_, rx, frag);
      if (!f || !*f) co_return;
      if (auto* text = std::get_if<ws::WsText>(&**f)) {
        auto msg = Envelope::deserialize_json(text->text);
        if (msg && msg->get<Envelope::RegisterDevice>()) {
          const auto answer = Envelope(Envelope::Registered{}).serialize_json();
          (void)co_await ws::write_ws_frame(
              *stream_, ws::opcode::text,
              std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()), false);
        }
      } else if (std::holds_alternative<ws::WsPong>(**f)) {
        pong_.set_value();
      }
    }
  }

  rt::Runtime rt_{1};
  asio::ip::tcp::acceptor acceptor_{rt_.context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::optional<ws::WsStream> stream_;
  std::promise<void> pong_;
};

std::vector<std::uint8_t> text_frame(const std::string& text) {
  auto h = ws::encode_ws_header(ws::opcode::text, text.size(), nullptr);
  std::vector<std::uint8_t> out(h.bytes.begin(), h.bytes.begin() + static_cast<std::ptrdiff_t>(h.size));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

struct Medians {
  double ours = 0;
  double peer = 0;
};

// Our rounds and nlohmann's parses taken in turn, so that both see the same load.
std::optional<Medians> snapshot_us(const std::string& text) {
  SnapshotCloud server;
  Agent agent(server.base());
  if (!agent.wait_online()) {
    std::fprintf(stderr, "the agent did not register with the snapshot cloud\n");
    return std::nullopt;
  }
  const auto frame = text_frame(text);
  std::vector<double> ours, parse;
  for (int r = 0; r < kSnapshotRounds; ++r) {
    auto t0 = SteadyClock::now();
    auto done = server.round(frame);
    if (done.wait_for(10s) != std::future_status::ready) {
      std::fprintf(stderr, "no pong after a snapshot\n");
      return std::nullopt;
    }
    ours.push_back(us_since(t0));
    t0 = SteadyClock::now();
    auto parsed = nlohmann::json::parse(text);
    const bool whole = parsed["payload"]["nodes"].size() == kNodes;
    parse.push_back(us_since(t0));
    if (!whole) return std::nullopt;
  }
  if (agent.handle->nodes_snapshot().size() != kNodes) {
    std::fprintf(stderr, "the agent did not store the directory\n");
    return std::nullopt;
  }
  return Medians{median(ours), median(parse)};
}

// npm's `ws` (as locked in tests/peers/npm) on its own connection to the same cloud,
// running batches of round trips when told.
class NodeClient {
 public:
  NodeClient(wevi_test::CloudFixture& fixture, const std::string& heartbeat)
      : file_(write_file(dir_, heartbeat)),
        node_({"node", std::string(WEVI_BENCH_MESH_AGENT_DIR) + "/node_heartbeat.js",
               "ws://127.0.0.1:" + std::to_string(fixture.port()) + "/v1/signal", file_},
              {"NODE_PATH=" WEVI_NPM_PEERS_DIR "/node_modules"}) {}

  bool wait_open() { return wait_for("open\n"); }
  // Runs `n` round trips; false when they did not all come back.
  bool batch(int n, std::vector<double>& rtts) {
    if (!node_.write(std::to_string(n) + "\n") || !wait_for("batch_done\n")) return false;
    std::istringstream lines(out_.substr(0, out_.find("batch_done\n")));
    out_.erase(0, out_.find("batch_done\n") + 11);
    int got = 0;
    for (std::string word; lines >> word;) {
      if (word != "rtt_us") continue;
      double us = 0;
      lines >> us;
      rtts.push_back(us);
      ++got;
    }
    return got == n;
  }
  std::string describe() const { return node_.describe(); }

 private:
  static std::string write_file(const wevi_test::TempDir& dir, const std::string& text) {
    const auto path = dir.path() / "heartbeat.json";
    std::ofstream(path) << text;
    return path.string();
  }
  bool wait_for(std::string_view line) {
    const auto deadline = SteadyClock::now() + 60s;
    while (out_.find(line) == std::string::npos) {
      if (SteadyClock::now() > deadline || !node_.read_available(out_)) return false;
      std::this_thread::sleep_for(200us);
    }
    if (line == "open\n") out_.erase(0, out_.find(line) + line.size());
    return true;
  }

  wevi_test::TempDir dir_;
  std::string file_;
  wevi_bench::PipedProcess node_;
  std::string out_;
};

// Batches of our round trips and node's taken in turn on the same cloud.
std::optional<Medians> heartbeat_us(wevi_test::CloudFixture& fixture, const std::string& heartbeat) {
  Agent agent(fixture.base_url());
  if (!agent.wait_online()) {
    std::fprintf(stderr, "the agent did not register with the test cloud\n");
    return std::nullopt;
  }
  NodeClient node(fixture, heartbeat);
  if (!node.wait_open()) {
    std::fprintf(stderr, "node did not connect: %s\n", node.describe().c_str());
    return std::nullopt;
  }
  std::vector<double> ours, peer, warm;
  for (int b = 0; b < kHeartbeatBatches + 1; ++b) {
    auto& into = b == 0 ? warm : ours;
    for (int r = 0; r < kHeartbeatBatch; ++r) {
      agent.handle->online->store(false);
      const auto t0 = SteadyClock::now();
      agent.clock.advance(cloud::kHeartbeatEvery);
      // A stop signal of false wakes the loop, which then finds the heartbeat due.
      agent.handle->stop_signal->send(false);
      if (!agent.wait_online()) {
        std::fprintf(stderr, "no heartbeat_ack\n");
        return std::nullopt;
      }
      into.push_back(us_since(t0));
    }
    if (!node.batch(kHeartbeatBatch, b == 0 ? warm : peer)) {
      std::fprintf(stderr, "node's round trips failed: %s\n", node.describe().c_str());
      return std::nullopt;
    }
  }
  return Medians{median(ours), median(peer)};
}

}  // namespace

int main() {
  rt::keep_freed_memory_for_reuse();  // as the program does
  const std::string snapshot =
      Envelope(Envelope::DirectorySnapshot{wevi_bench::synthetic_mesh_nodes(kNodes)}).serialize_json();
  std::printf("directory_snapshot of %d nodes: %zu bytes\n", kNodes, snapshot.size());
  const auto snap = snapshot_us(snapshot);
  if (snap) {
    std::printf("directory_snapshot/ours: %.0f us (median of %d)\n", snap->ours, kSnapshotRounds);
    std::printf("directory_snapshot/nlohmann: %.0f us (median of %d)\n", snap->peer, kSnapshotRounds);
  }

  wevi_test::CloudFixture fixture;
  if (!fixture.started() || !fixture.script({{"cmd", "log"}, {"requests", false}, {"signal_frames", false}})) {
    std::fprintf(stderr, "the cloud fixture did not start\n");
    return 1;
  }
  wevi_proto::cloud::signal::Heartbeat hb;
  hb.device_id = registration().device_id;
  const auto rtt = heartbeat_us(fixture, Envelope(std::move(hb)).serialize_json());
  if (rtt) {
    const int n = kHeartbeatBatches * kHeartbeatBatch;
    std::printf("heartbeat_rtt/ours: %.1f us (median of %d)\n", rtt->ours, n);
    std::printf("heartbeat_rtt/node_ws: %.1f us (median of %d)\n", rtt->peer, n);
  }

  if (snap) std::printf("ratio directory_snapshot_vs_nlohmann %.2f\n", snap->peer / snap->ours);
  if (rtt) std::printf("ratio heartbeat_rtt_vs_node_ws %.2f\n", rtt->peer / rtt->ours);
  return snap && rtt ? 0 : 1;
}
