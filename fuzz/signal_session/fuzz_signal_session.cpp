// The mesh agent's session loop fed with whatever a cloud may send, over an
// in-memory stream, on a hosting device (the fake host, whose targets every
// heartbeat must carry): never crashes, never hangs, and once its stream
// ends the session ends with the device offline. What it wrote is whole
// frames, every text a message, every heartbeat this device's; no more
// punch-hole requests wait than the table holds.
//
// Input: records of a kind byte K, a length byte L and L bytes (the last
// record may be shorter), in order, each run until the session is idle:
//   K % 8 == 0: raw stream bytes (frames or not);
//   1: an unmasked text frame of the bytes;
//   2: the message {"type":T,"payload":<the rest>}, T picked by the first
//      byte from the messages a cloud sends;
//   3: a ping carrying the bytes;
//   4: the bytes as a text message in two fragments;
//   5: the agent's clock moved on by the first byte in seconds (heartbeats
//      every 10 s, the silence limit at 65 s);
//   6: a punch-hole request of this device with the bytes as session id
//      (ASCII: any byte from 0x80 made '?');
//   7: by the first byte, a Close frame, the reconnect signal or stop.
// Every input runs a fresh session: a session is cheap to start, and the
// loop's state is what one input builds up.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "proto/signal/envelope.hpp"
#include "support/fuzz_target.hpp"
#include "support/host/fake_backend.hpp"
#include "support/memory_stream.hpp"
#include "zivara/cloud/agent/punch_handling.hpp"
#include "zivara/cloud/agent/signal_session.hpp"
#include "zivara/preflight/preflight.hpp"
#include "zivara/rt/clock.hpp"

namespace fuzz_signal_session {

namespace {

namespace cloud = wevi_zivara::cloud;
namespace rt = wevi_zivara::rt;
namespace ws = wevi_zivara::ws;
using Envelope = wevi_proto::cloud::SignalEnvelope;

constexpr std::string_view kDeviceId = "fuzz-device";

// The host every session runs on, kept to the process's end (its folder is
// removed at exit).
std::shared_ptr<wevi_zivara::server::ZivaraHostBackend> fuzz_host() {
  static auto* host = [] {
    auto* b = new wevi_test::host::NiceFakeHostBackend("fuzz-mesh-host");
    testing::Mock::AllowLeak(b);
    wevi_proto::ZivaraTargetSummary t;
    t.id = "display-0";
    t.name = "Fuzz display";
    t.status = "online";
    b->set_targets({t});
    static const std::filesystem::path dir = b->data_dir();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return b;
  }();
  return {host, [](auto*) {}};
}

// Every dial refused before it leaves the process: nothing the cloud says
// sends traffic anywhere.
ws::ClientEnv no_dial_env() {
  static const ws::ClientEnv env = [] {
    auto e = ws::ClientEnv::production();
    e.net.resolve = [](std::string,
                       std::chrono::steady_clock::duration) -> asio::awaitable<rt::IoResult<ws::Endpoints>> {
      co_return std::unexpected(rt::IoError{rt::IoErrorKind::connection_refused, "dialing is off in this fuzz target"});
    };
    e.net.physical_dns = [](std::string, std::uint16_t, ws::BindChoice,
                            std::chrono::steady_clock::duration) -> asio::awaitable<ws::Endpoints> {
      co_return ws::Endpoints{};
    };
    e.udp_connect = [](asio::ip::udp::endpoint, std::chrono::steady_clock::duration)
        -> asio::awaitable<rt::IoResult<std::shared_ptr<ws::ReliableByteStream>>> {
      co_return std::unexpected(rt::IoError{rt::IoErrorKind::connection_refused, "dialing is off in this fuzz target"});
    };
    return e;
  }();
  return env;
}

// Fixed addresses, answered at once.
cloud::SignalAddrSources fixed_addrs() {
  cloud::SignalAddrSources s;
  s.lan_ips = [](std::uint16_t port) { return std::vector<std::string>{"192.168.7.20:" + std::to_string(port)}; };
  s.portmap_wan = [] { return std::vector<std::string>{"198.51.100.9:47001"}; };
  s.mux_wan = [](std::chrono::milliseconds) -> asio::awaitable<std::vector<std::string>> {
    co_return std::vector<std::string>{};
  };
  s.stun = [](std::chrono::milliseconds) -> asio::awaitable<std::optional<asio::ip::address>> {
    co_return std::nullopt;
  };
  s.whoami = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return s;
}

// A cloud on this machine where nothing listens: what the agent asks of it
// (the profile, receipts) is refused on loopback.
constexpr const char* kCloudBase = "http://127.0.0.1:9";

std::vector<std::uint8_t> frame(std::uint8_t opcode, std::span<const std::uint8_t> payload, bool fin = true) {
  auto h = ws::encode_ws_header(opcode, payload.size(), nullptr);
  if (!fin) h.bytes[0] &= 0x7F;
  std::vector<std::uint8_t> out(h.bytes.begin(), h.bytes.begin() + static_cast<std::ptrdiff_t>(h.size));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void check(bool ok) {
  if (!ok) std::abort();
}

class Harness {
 public:
  Harness(asio::io_context& io)
      : io_(io),
        mem_(std::make_shared<wevi_fuzz::MemoryStream>(io.get_executor())),
        profiles_(std::string(wevi_zivara::net_profile::builtin_cloud_authority_pubkey_hex()), clock_),
        config_{kCloudBase, "fuzz-token", registration(), fuzz_host(), env()},
        stop_(rt::make_watch(false)),
        reconnect_(rt::make_watch<std::uint64_t>(0)),
        agent_{config_, {}, stop_.second, reconnect_.second},
        session_(config_.base, config_.registration, io.get_executor(), clock_) {
    asio::co_spawn(
        io,
        [](Harness* h) -> asio::awaitable<void> {
          (void)co_await cloud::run_signal_session(h->agent_, h->session_,
                                                   std::make_shared<ws::WsStream>(ws::WsStream::Udp(h->mem_)), {});
          h->ended_ = true;
        }(this),
        asio::detached);
    settle();
  }

  bool ended() const { return ended_; }

  void feed(std::span<const std::uint8_t> b) {
    mem_->feed(b);
    settle();
  }
  void advance(std::chrono::seconds d) {
    clock_.advance(d);
    // The loop reads the clock whenever it wakes; a stop signal of false
    // wakes it and asks nothing else.
    stop_.first.send(false);
    settle();
  }
  void punch_request(std::string session_id) {
    auto [reply, answer] = rt::make_oneshot<cloud::PunchHoleReply>(io_.get_executor());
    answers_.push_back(std::move(answer));
    (void)session_.broker_tx.push_below(
        cloud::SignalBrokerCmd{cloud::SignalBrokerCmd::PunchHoleRequest{
            "fuzz-peer", std::move(session_id), {"203.0.113.5:40000"}, std::move(reply)}},
        cloud::kBrokerChannelLimit);
    settle();
    check(session_.pending.size() <= cloud::kPendingPunchLimit);
  }
  void stop() {
    stop_.first.send(true);
    settle();
  }
  void reconnect() {
    reconnect_.first.send(1);
    settle();
  }

  // Ends the stream; the session must end with it, offline, and have
  // written only what a device sends.
  void finish() {
    mem_->finish();
    settle();
    check(ended_);
    check(!agent_.cells.online->load());
    ws::WsFragmentState frames;
    auto& out = mem_->written();
    for (;;) {
      auto f = ws::try_pop_ws_frame_stateful(out, frames);
      check(f.has_value());
      if (!*f) break;
      if (auto* text = std::get_if<ws::WsText>(&**f)) {
        auto msg = Envelope::deserialize_json(text->text);
        check(msg.has_value());
        if (auto* hb = msg->get<wevi_proto::cloud::signal::Heartbeat>()) {
          check(hb->device_id == kDeviceId);
          check(hb->targets.size() == 1 && hb->targets[0].id == "display-0");
        }
      }
    }
    check(out.size() == 0);
  }

 private:
  static wevi_proto::cloud::MeshDeviceRegistration registration() {
    wevi_proto::cloud::MeshDeviceRegistration r;
    r.device_id = std::string(kDeviceId);
    r.display_name = "Fuzz";
    r.os_platform = "linux";
    r.wrp_port = 47001;
    r.wan_addrs = {"198.51.100.7:47001"};
    return r;
  }
  cloud::MeshAgentEnv env() {
    cloud::MeshAgentEnv e;
    e.clock = &clock_;
    // Time moves only when an input says: the loop never wakes by itself.
    e.clock_poll = std::chrono::hours(1);
    e.ws_env = no_dial_env;
    // A hosting device's answers to relay and punch messages dial out: here they dial nothing.
    e.punch.udp_preflight = [] { return wevi_zivara::preflight::UdpPreflightReport{}; };
    e.punch.punch_towards = [](const std::vector<std::string>&) {};
    e.punch.tcp_punch = [](asio::ip::tcp::endpoint, std::uint16_t) -> asio::awaitable<void> { co_return; };
    e.addrs = fixed_addrs();
    e.profiles = &profiles_;
    return e;
  }
  // Runs every handler that is ready: all the loop can do with what it has.
  void settle() {
    io_.restart();
    while (io_.poll() > 0) io_.restart();
  }

  asio::io_context& io_;
  std::shared_ptr<wevi_fuzz::MemoryStream> mem_;
  rt::ManualClock clock_;
  wevi_zivara::net_profile::NetworkProfileCache profiles_;
  cloud::MeshAgentConfig config_;
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> stop_;
  std::pair<rt::WatchSender<std::uint64_t>, rt::WatchReceiver<std::uint64_t>> reconnect_;
  cloud::AgentShared agent_;
  cloud::SessionState session_;
  std::vector<rt::OneshotReceiver<cloud::PunchHoleReply>> answers_;
  bool ended_ = false;
};

}  // namespace

WEVI_FUZZ_TARGET(fuzz_signal_session)(const std::uint8_t* data, std::size_t size) {
  // One context for the process; every session's tasks end within its input.
  static auto* io = new asio::io_context;
  Harness h(*io);
  std::span<const std::uint8_t> rest(data, size);
  std::string text;
  while (rest.size() >= 2 && !h.ended()) {
    const std::uint8_t kind = rest[0] % 8;
    const std::size_t len = std::min<std::size_t>(rest[1], rest.size() - 2);
    const auto body = rest.subspan(2, len);
    rest = rest.subspan(2 + len);
    const std::uint8_t first = body.empty() ? 0 : body[0];
    switch (kind) {
      case 0:
        h.feed(body);
        break;
      case 1:
        h.feed(frame(ws::opcode::text, body));
        break;
      case 2: {
        const auto types = Envelope::type_names();
        text = "{\"type\":\"" + std::string(types[first % types.size()]) + "\",\"payload\":";
        if (!body.empty()) text.append(reinterpret_cast<const char*>(body.data()) + 1, body.size() - 1);
        text += "}";
        h.feed(frame(ws::opcode::text, bytes_of(text)));
        break;
      }
      case 3:
        h.feed(frame(ws::opcode::ping, body));
        break;
      case 4: {
        const auto half = body.size() / 2;
        auto both = frame(ws::opcode::text, body.first(half), false);
        const auto tail = frame(ws::opcode::continuation, body.subspan(half));
        both.insert(both.end(), tail.begin(), tail.end());
        h.feed(both);
        break;
      }
      case 5:
        h.advance(std::chrono::seconds(first));
        break;
      case 6: {
        // This device's own session ids are text it made: any byte from 0x80 becomes '?'.
        std::string id(reinterpret_cast<const char*>(body.data()), body.size());
        std::ranges::replace_if(id, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }, '?');
        h.punch_request(std::move(id));
        break;
      }
      default:
        if (first % 3 == 0) h.feed(frame(ws::opcode::close, {}));
        if (first % 3 == 1) h.reconnect();
        if (first % 3 == 2) h.stop();
        break;
    }
  }
  h.finish();
  return 0;
}

}  // namespace fuzz_signal_session
