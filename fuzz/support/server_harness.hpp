// The host session loop over an in-memory stream, for the server fuzz
// targets: the harness writes the controller's side (masked frames, a real
// key exchange, sealed records) and the session ends once the input ends.
//
//   SessionUnderFuzz s(io, backend);    serve_wrp_ws_stream on a MemoryStream
//   s.feed(bytes)                       raw stream bytes
//   s.key_exchange()                    the controller's handshake (aborts when unanswered)
//   s.seal_and_feed(kind, plain)        one sealed record in a masked binary frame
//   s.send_request(r, id), s.hello()    a request; the hello with the PIN's binding
//   s.open_live_services()              terminal 1 (/bin/sh), loopback tunnel "fz" and
//                                       TCP tunnel stream 1 to an echo service
//   s.finish()                          ends the input; aborts unless the session ends
#pragma once

#include <gmock/gmock.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// The backend's own folder in the temp directory, which also holds the
// terminals' multiplexer folder; removed when the process exits (the backend
// itself lives on to the end, so its own clean-up never runs).
inline std::filesystem::path& fuzz_scratch_dir() {
  static std::filesystem::path dir;
  return dir;
}

// One backend for every input of a target, to the process's end, with a
// 4x2 RGBA picture and a file "x.bin" to download.
inline FuzzBackend& fuzz_backend() {
  static auto* backend = [] {
    auto* b = new FuzzBackend("fuzz-host");
    testing::Mock::AllowLeak(b);
    b->set_frame(4, 2, std::vector<std::uint8_t>(4 * 2 * 4, 0x5A), 1);
    std::filesystem::create_directories(b->files_dir());
    std::ofstream(b->files_dir() / "x.bin") << "fuzz download";
    fuzz_scratch_dir() = b->files_dir().parent_path();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(fuzz_scratch_dir(), ec);
    });
    return b;
  }();
  return *backend;
}

// A byte stream whose reads come from the harness and whose writes the
// harness reads back.
class MemoryStream final : public ws::ReliableByteStream {
 public:
  explicit MemoryStream(asio::any_io_executor ex) : in_wake_(std::make_shared<srv::Wake>(ex)) {}

  void feed(std::span<const std::uint8_t> b) {
    in_.insert(in_.end(), b.begin(), b.end());
    in_wake_->notify();
  }
  void finish() {
    eof_ = true;
    in_wake_->notify();
  }
  ws::RecvBuffer& written() { return out_; }

  asio::awaitable<wevi_zivara::rt::IoResult<std::size_t>> read_some(asio::mutable_buffer buf) override {
    while (in_.empty() && !eof_) co_await in_wake_->wait();
    const std::size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.begin(), n, static_cast<std::uint8_t*>(buf.data()));
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<wevi_zivara::rt::IoResult<std::size_t>> write_some(asio::const_buffer buf) override {
    out_.append(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buf.data()), buf.size()));
    co_return buf.size();
  }
  void wake_sender() override {}
  // The host ending the stream: reads end, as when the harness finishes.
  void shutdown() override { finish(); }

 private:
  std::shared_ptr<srv::Wake> in_wake_;
  std::deque<std::uint8_t> in_;
  bool eof_ = false;
  ws::RecvBuffer out_;
};

inline std::vector<std::uint8_t> masked_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  const std::uint32_t key_word = 0x5A3C9E11;
  auto h = ws::encode_ws_header(opcode, payload.size(), &key_word);
  std::vector<std::uint8_t> out(h.bytes.begin(), h.bytes.begin() + static_cast<std::ptrdiff_t>(h.size));
  std::vector<std::uint8_t> body(payload.begin(), payload.end());
  std::array<std::uint8_t, 4> key;
  std::memcpy(key.data(), &key_word, 4);
  ws::apply_ws_mask(body, key);
  out.insert(out.end(), body.begin(), body.end());
  return out;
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

// The terminal service of the live modes: kept for the process's life, so no
// reader thread outlives it.
inline wevi_zivara::pty::PtySessionManager& fuzz_terminals() {
  static auto* host = [] {
    auto* h = new wevi_zivara::pty::PtyHost;
    h->env = wevi_zivara::pty::ProcessEnv::current();
    return h;
  }();
  static auto* m = new std::shared_ptr<wevi_zivara::pty::PtySessionManager>(
      wevi_zivara::pty::PtySessionManager::with_mux_dir(*host, fuzz_backend().files_dir().parent_path() / "mux"));
  return **m;
}

class SessionUnderFuzz {
 public:
  // Terminals and tunnels are on when `live`; they are set up by open_live_services.
  SessionUnderFuzz(asio::io_context& io, FuzzBackend& backend, bool live = false)
      : io_(io), backend_(backend), mem_(std::make_shared<MemoryStream>(io.get_executor())) {
    backend.terminals = live;
    if (live && !backend.pty) {
      backend.pty = std::shared_ptr<wevi_zivara::pty::PtySessionManager>(&fuzz_terminals(), [](auto*) {});
      backend.set_tunnel_scope("loopback_only");
    }
    srv::SessionInputs in;
    in.backend = std::shared_ptr<srv::ZivaraHostBackend>(&backend, [](auto*) {});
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
    h.pin_channel_binding_hex = wevi_zivara::e2ee::compute_pin_channel_binding(keys_->transcript, *backend_.pin);
    send_request(wevi_proto::WrpRpcRequest(h), 1);
  }
  // Requests 2 to 4; needs `live`.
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
  }
  void finish() {
    mem_->finish();
    if (!run_until(io_, [&] { return ended(); })) std::abort();  // the session must end with its input
    if (echo_) {
      fuzz_terminals().close_all_terminals(true);
      std::error_code ec;
      echo_->close(ec);
    }
  }

 private:
  asio::io_context& io_;
  FuzzBackend& backend_;
  std::shared_ptr<MemoryStream> mem_;
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
  std::optional<wevi_zivara::e2ee::ControllerHandshakeResult> keys_;
  std::shared_ptr<asio::ip::tcp::acceptor> echo_;
};

}  // namespace wevi_fuzz
