// The host session loop over an in-memory stream, for the server fuzz
// targets: the harness writes the controller's side (masked frames, a real
// key exchange, sealed records).
//
//   SessionUnderFuzz s(io, host);       serve_wrp_ws_stream on a MemoryStream
//   s.feed(bytes)                       raw stream bytes
//   s.key_exchange()                    the controller's handshake (aborts when unanswered)
//   s.seal_and_feed(kind, plain)        one sealed record in a masked binary frame
//   s.send_request(r, id), s.hello()    a request; the hello with the PIN's binding
//   s.open_live_services()              terminal 1 (/bin/sh), loopback tunnel "fz" and
//                                       TCP tunnel stream 1 to an echo service
//   s.settle()                          runs until what was fed is read and handled
//   s.finish()                          ends the stream; aborts unless the session ends
//
// A session's start (the host's key share, its tasks, the key exchange, a
// shell) costs far more than most inputs, so a target keeps one session per
// kind (KeptSession) and feeds each input into it:
//
//   KeptSession kept(slot, live, setup);   static, one per kind of session
//   auto& s = kept.begin(input);           the set-up session, renewed when due
//   ... feed the input ...
//   kept.end();                            settles; drops the session if it ended
//
// A session is renewed after kInputsPerSession inputs, or once an input ended
// it; its end must follow the end of its stream, as before. Between inputs
// the terminals an input opened are closed; what else it left (a stream
// subscription, tunnels, transfers, bytes of an unfinished frame before the
// key exchange) stays until the renewal.
//
// Replaying a crash: a crash may depend on the inputs given to the same
// session before it. Run the crash file alone first (`fuzz_x crash-file`),
// which gives it a fresh session. If that does not crash, run the campaign
// again with WEVI_FUZZ_INPUT_LOG=<folder> (support/input_log.hpp): each input
// given to a kept session since its renewal is written there, before it runs,
// as <slot>-<number>, a slot per kind of session. After the crash, replay the
// crashed slot's inputs in order: `fuzz_x <folder>/<slot>-*` (libFuzzer runs
// files given by name once each, in the order given, all into one session).
#pragma once

#include <gmock/gmock.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "proto/request/request.hpp"
#include "support/host/fake_backend.hpp"
#include "support/input_log.hpp"
#include "support/memory_stream.hpp"
#include "zivara/e2ee/channel_binding.hpp"
#include "zivara/e2ee/handshake.hpp"
#include "zivara/pty/session_manager.hpp"
#include "zivara/server/queue.hpp"
#include "zivara/server/session.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/recv_buffer.hpp"

namespace wevi_fuzz {

namespace srv = wevi_zivara::server;
namespace ws = wevi_zivara::ws;
using FuzzBackend = wevi_test::host::NiceFakeHostBackend;

// The backends' own folders in the temp directory, each also holding its
// terminals' multiplexer folder; removed when the process exits (the
// backends themselves live on to the end, so their own clean-up never runs).
inline std::vector<std::filesystem::path>& fuzz_scratch_dirs() {
  static std::vector<std::filesystem::path> dirs;
  return dirs;
}

// A host for the sessions of one kind: a backend with a 4x2 RGBA picture and
// a file "x.bin" to download, and for `live` hosts terminals (a service of
// its own) and loopback tunnels. Each kind of a target has its own, made on
// first use and kept to the process's end, so that sessions of different
// kinds kept side by side do not share terminals or settings.
struct FuzzHost {
  FuzzBackend& backend;
  std::shared_ptr<wevi_zivara::pty::PtySessionManager> terminals;  // live hosts only
};

inline FuzzHost make_fuzz_host(bool live) {
  auto* b = new FuzzBackend("fuzz-host");
  testing::Mock::AllowLeak(b);
  b->set_frame(4, 2, std::vector<std::uint8_t>(4 * 2 * 4, 0x5A), 1);
  std::filesystem::create_directories(b->files_dir());
  std::ofstream(b->files_dir() / "x.bin") << "fuzz download";
  if (fuzz_scratch_dirs().empty()) {
    std::atexit([] {
      std::error_code ec;
      for (const auto& dir : fuzz_scratch_dirs()) std::filesystem::remove_all(dir, ec);
    });
  }
  fuzz_scratch_dirs().push_back(b->files_dir().parent_path());
  b->terminals = live;
  FuzzHost host{*b};
  if (live) {
    // Kept for the process's life, so no reader thread outlives it.
    static auto* pty_host = [] {
      auto* h = new wevi_zivara::pty::PtyHost;
      h->env = wevi_zivara::pty::ProcessEnv::current();
      return h;
    }();
    host.terminals = wevi_zivara::pty::PtySessionManager::with_mux_dir(*pty_host, b->files_dir().parent_path() / "mux");
    b->pty = host.terminals;
    b->set_tunnel_scope("loopback_only");
  }
  return host;
}

// Runs the io_context until `cond` holds or nothing is left to run.
template <class F>
bool run_until(asio::io_context& io, F cond) {
  for (int i = 0; i < 100000 && !cond(); ++i) {
    if (io.run_one_for(std::chrono::milliseconds(200)) == 0 && !cond()) return false;
  }
  return cond();
}

// Echoes every connection until the acceptor closes.
inline asio::awaitable<void> echo_service(std::shared_ptr<asio::ip::tcp::acceptor> acc) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(
        acc->get_executor(),
        [](asio::ip::tcp::socket s) -> asio::awaitable<void> {
          std::array<std::uint8_t, 4096> buf;
          for (;;) {
            auto [rec, n] =
                co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
            if (rec) co_return;
            auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
            if (wec) co_return;
          }
        }(std::move(sock)),
        asio::detached);
  }
}

// The context the sessions of every input run on, ready to run again. One
// for the process, as a host's runtime outlives its sessions: a terminal's
// reader thread may still wake the session of an earlier input after it ended.
inline asio::io_context& session_context() {
  static auto* io = new asio::io_context;
  io->restart();
  return *io;
}

class SessionUnderFuzz {
 public:
  // Terminals and tunnels are on for a live host; they are set up by open_live_services.
  SessionUnderFuzz(asio::io_context& io, FuzzHost& host)
      : io_(io), host_(host), mem_(std::make_shared<MemoryStream>(io.get_executor())) {
    srv::SessionInputs in;
    in.backend = std::shared_ptr<srv::ZivaraHostBackend>(&host.backend, [](auto*) {});
    in.guard = std::make_shared<srv::AuthBruteForceGuard>();
    in.limits = std::make_shared<srv::PreAuthLimits>();
    asio::co_spawn(
        io,
        [](ws::WsStream s, srv::SessionInputs i, std::shared_ptr<bool> done) -> asio::awaitable<void> {
          co_await srv::serve_wrp_ws_stream(std::move(s), std::move(i));
          *done = true;
        }(ws::WsStream(std::shared_ptr<ws::ReliableByteStream>(mem_)), std::move(in), ended_),
        asio::detached);
  }
  SessionUnderFuzz(const SessionUnderFuzz&) = delete;
  SessionUnderFuzz& operator=(const SessionUnderFuzz&) = delete;

  bool ended() const { return *ended_; }
  void feed(std::span<const std::uint8_t> bytes) { mem_->feed(bytes); }

  void key_exchange() {
    auto hs = wevi_zivara::e2ee::E2eeClientHandshake::start();
    if (!hs) std::abort();
    mem_->feed(masked_frame(ws::opcode::binary, hs->init_frame()));
    ws::WsFragmentState frag;
    std::optional<ws::WsFrame> accept;
    // The condition is asked again after it holds: it keeps the first frame.
    run_until(io_, [&] {
      if (!accept) {
        auto f = ws::try_pop_ws_frame_stateful(mem_->written(), frag);
        if (f && *f) accept = std::move(**f);
      }
      return accept.has_value() || ended();
    });
    auto* b = accept ? std::get_if<ws::WsBinary>(&*accept) : nullptr;
    if (!b) std::abort();  // a genuine init frame is always answered
    auto keys = std::move(*hs).finish(b->data);
    if (!keys) std::abort();
    keys_.emplace(std::move(*keys));
  }
  void seal_and_feed(std::uint8_t kind, std::span<const std::uint8_t> plain) {
    auto rec = keys_->send.seal(kind, plain);
    if (rec) mem_->feed(masked_frame(ws::opcode::binary, *rec));
  }
  void send_request(const wevi_proto::WrpRpcRequest& r, std::uint64_t id) {
    auto text = wevi_proto::serialize_call(r, id);
    seal_and_feed(wevi_zivara::e2ee::kRecordKindJson,
                  std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  void hello() {
    wevi_proto::request::Hello h;
    h.client_id = "fuzz-controller";
    h.client_name = "fuzz";
    h.client_platform = "linux";
    h.pin_channel_binding_hex = wevi_zivara::e2ee::compute_pin_channel_binding(keys_->transcript, *host_.backend.pin);
    send_request(wevi_proto::WrpRpcRequest(h), 1);
  }
  // Requests 2 to 4; needs a live host.
  void open_live_services() {
    namespace rq = wevi_proto::request;
    echo_ =
        std::make_shared<asio::ip::tcp::acceptor>(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(io_, echo_service(echo_), asio::detached);
    rq::OpenTerminal t;
    t.target_id = "host";
    t.shell = "/bin/sh";
    t.cols = 80;
    t.rows = 24;
    send_request(wevi_proto::WrpRpcRequest(t), 2);
    const auto port = echo_->local_endpoint().port();
    send_request(wevi_proto::WrpRpcRequest(rq::OpenLoopbackTunnel{"fz", "host", port, std::nullopt, false}), 3);
    send_request(wevi_proto::WrpRpcRequest(rq::OpenTcpTunnel{1, "host", "127.0.0.1", port, false}), 4);
    run_until(io_, [&] { return !host_.terminals->list_terminals().empty() || ended(); });
    for (const auto& t : host_.terminals->list_terminals()) own_terminals_.push_back(t.term_id);
  }
  // Runs the session until it has handled all it was fed (or ended), and
  // drops what it wrote. After a key exchange all it was fed is whole frames,
  // so a ping goes after them and its pong marks the end; a stream keeps the
  // session busy without end, so waiting for it to go idle would not do.
  // Before that the bytes may end inside a frame: it runs until they are read
  // and then for a few handlers more, or until nothing is ready to run.
  void settle() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const auto running = [&] { return !ended() && std::chrono::steady_clock::now() < give_up; };
    if (keys_) {
      std::array<std::uint8_t, 8> mark;
      const std::uint64_t n = ++pings_;
      std::memcpy(mark.data(), &n, mark.size());
      mem_->feed(masked_frame(ws::opcode::ping, mark));
      while (running() && !pong_seen(mark)) {
        io_.restart();
        if (io_.poll_one() == 0) io_.run_one_for(std::chrono::milliseconds(1));
      }
    } else {
      constexpr int kHandlersAfterRead = 8;
      int after_read = 0;
      while (running()) {
        io_.restart();
        const bool ran = io_.poll_one() > 0;
        if (mem_->pending() == 0) {
          if (!ran || ++after_read >= kHandlersAfterRead) break;
        } else if (!ran) {
          io_.run_one_for(std::chrono::milliseconds(1));
        }
      }
      mem_->written().consume(mem_->written().size());
    }
  }
  // Closes the terminals opened since open_live_services, so that they do not
  // pile up over the inputs given to one session.
  void close_other_terminals() {
    if (!host_.terminals) return;
    for (const auto& t : host_.terminals->list_terminals()) {
      if (std::find(own_terminals_.begin(), own_terminals_.end(), t.term_id) == own_terminals_.end())
        (void)host_.terminals->close_terminal(t.term_id, true);
    }
  }
  void finish() {
    mem_->finish();
    if (!run_until(io_, [&] { return ended(); })) std::abort();  // the session must end with its input
    if (host_.terminals) host_.terminals->close_all_terminals(true);
    if (echo_) {
      std::error_code ec;
      echo_->close(ec);
    }
  }

 private:
  asio::io_context& io_;
  FuzzHost& host_;
  std::shared_ptr<MemoryStream> mem_;
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
  std::optional<wevi_zivara::e2ee::ControllerHandshakeResult> keys_;
  std::shared_ptr<asio::ip::tcp::acceptor> echo_;
  std::vector<std::string> own_terminals_;
  std::uint64_t pings_ = 0;
  ws::WsFragmentState written_frames_;

  // Reads the frames written so far; true once one is the pong for `mark`.
  bool pong_seen(std::span<const std::uint8_t> mark) {
    for (;;) {
      auto f = ws::try_pop_ws_frame_stateful(mem_->written(), written_frames_);
      if (!f || !*f) return false;
      const auto* pong = std::get_if<ws::WsPong>(&**f);
      if (pong && std::ranges::equal(pong->data, mark)) return true;
    }
  }
};

// Inputs given to one session before it is renewed: enough that its set-up
// is a small share of the time, few enough that what the inputs leave behind
// (tunnels, transfers, queued state) stays small.
inline constexpr int kInputsPerSession = 500;

// One session of a kind kept across inputs: made on first use and set up by
// `setup` (key exchange, hello, services), renewed once an input ended it
// and after kInputsPerSession inputs. Each kind (`slot`) has its own host.
class KeptSession {
 public:
  using Setup = void (*)(SessionUnderFuzz&);
  KeptSession(int slot, bool live, Setup setup) : slot_(slot), host_(make_fuzz_host(live)), setup_(setup) {}

  // The session for `input`, which is logged first when asked for.
  SessionUnderFuzz& begin(std::span<const std::uint8_t> input) {
    if (s_ && inputs_ >= kInputsPerSession) drop();
    if (!s_) {
      s_ = std::make_unique<SessionUnderFuzz>(session_context(), host_);
      setup_(*s_);
      s_->settle();
      inputs_ = 0;
      log().renewed(slot_);
    }
    log().add(slot_, inputs_++, input);
    return *s_;
  }
  // Runs what the input started; a session the input ended is dropped.
  void end() {
    s_->settle();
    if (s_->ended())
      drop();
    else
      s_->close_other_terminals();
  }

 private:
  static KeptInputLog& log() {
    static KeptInputLog l;
    return l;
  }
  void drop() {
    s_->finish();
    s_.reset();
  }

  int slot_;
  FuzzHost host_;
  Setup setup_;
  std::unique_ptr<SessionUnderFuzz> s_;
  int inputs_ = 0;
};

}  // namespace wevi_fuzz
