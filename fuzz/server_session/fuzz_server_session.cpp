// The session loop fed with arbitrary bytes after the upgrade, over an
// in-memory stream: never crashes, never hangs, and ends once the input ends.
//
// Input: one mode byte, then the rest.
//   mode % 4 == 0: the rest as raw stream bytes (frames or not);
//   mode % 4 == 1: a real key exchange first, then the rest cut into records
//                  (a length byte L, a kind byte, L bytes), sealed and framed;
//   mode % 4 == 2: as 1, after a hello with the right PIN binding;
//   mode % 4 == 3: as 2, with terminals on, after opening a terminal (term 1,
//                  a real /bin/sh), loopback tunnel "fz" and TCP tunnel
//                  stream 1, both to an echo service on 127.0.0.1.
#include <gmock/gmock.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "proto/request/request.hpp"
#include "support/host/fake_backend.hpp"
#include "zivara/e2ee/handshake.hpp"
#include "zivara/pty/session_manager.hpp"
#include "zivara/server/queue.hpp"
#include "zivara/server/session.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/recv_buffer.hpp"

namespace {

namespace srv = wevi_zivara::server;
namespace ws = wevi_zivara::ws;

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

 private:
  std::shared_ptr<srv::Wake> in_wake_;
  std::deque<std::uint8_t> in_;
  bool eof_ = false;
  ws::RecvBuffer out_;
};

std::vector<std::uint8_t> masked_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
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

std::optional<ws::WsFrame> next_frame(MemoryStream& s, ws::WsFragmentState& frag) {
  auto f = ws::try_pop_ws_frame_stateful(s.written(), frag);
  if (!f || !*f) return std::nullopt;
  return std::move(**f);
}

// Echoes every connection until the acceptor closes.
asio::awaitable<void> echo_service(std::shared_ptr<asio::ip::tcp::acceptor> acc) {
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

// The terminal service of mode 3: kept for the process's life, so no reader
// thread outlives it.
wevi_zivara::pty::PtySessionManager& fuzz_terminals() {
  static auto* host = [] {
    auto* h = new wevi_zivara::pty::PtyHost;
    h->env = wevi_zivara::pty::ProcessEnv::current();
    return h;
  }();
  static auto* m =
      new std::shared_ptr<wevi_zivara::pty::PtySessionManager>(wevi_zivara::pty::PtySessionManager::with_mux_dir(
          *host, std::filesystem::temp_directory_path() / ("wevi-fuzz-mux-" + std::to_string(::getpid()))));
  return **m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* backend = [] {
    auto* b = new testing::NiceMock<wevi_test::host::FakeHostBackend>("fuzz-host");
    testing::Mock::AllowLeak(b);  // shared by every input, to the process's end
    return b;
  }();
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  backend->terminals = mode == 3;
  if (mode == 3 && !backend->pty) {
    backend->pty = std::shared_ptr<wevi_zivara::pty::PtySessionManager>(&fuzz_terminals(), [](auto*) {});
    backend->set_tunnel_scope("loopback_only");
  }
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  asio::io_context io;
  std::shared_ptr<asio::ip::tcp::acceptor> echo;
  if (mode == 3) {
    echo = std::make_shared<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(io, echo_service(echo), asio::detached);
  }
  auto mem = std::make_shared<MemoryStream>(io.get_executor());
  srv::SessionInputs in;
  in.backend = std::shared_ptr<srv::ZivaraHostBackend>(backend, [](auto*) {});
  in.guard = std::make_shared<srv::AuthBruteForceGuard>();
  in.limits = std::make_shared<srv::PreAuthLimits>();
  bool ended = false;
  asio::co_spawn(
      io,
      [](ws::WsStream s, srv::SessionInputs i, bool& done) -> asio::awaitable<void> {
        co_await srv::serve_wrp_ws_stream(std::move(s), std::move(i));
        done = true;
      }(ws::WsStream(std::shared_ptr<ws::ReliableByteStream>(mem)), std::move(in), ended),
      asio::detached);

  if (mode == 0) {
    mem->feed(rest);
  } else {
    auto hs = wevi_zivara::e2ee::E2eeClientHandshake::start();
    if (!hs) std::abort();
    mem->feed(masked_frame(ws::opcode::binary, hs->init_frame()));
    ws::WsFragmentState frag;
    std::optional<ws::WsFrame> accept;
    // The condition is asked again after it holds: it keeps the first frame.
    run_until(io, [&] {
      if (!accept) accept = next_frame(*mem, frag);
      return accept.has_value() || ended;
    });
    auto* b = accept ? std::get_if<ws::WsBinary>(&*accept) : nullptr;
    if (!b) std::abort();  // a genuine init frame is always answered
    auto keys = std::move(*hs).finish(b->data);
    if (!keys) std::abort();
    auto seal_and_feed = [&](std::uint8_t kind, std::span<const std::uint8_t> plain) {
      auto rec = keys->send.seal(kind, plain);
      if (rec) mem->feed(masked_frame(ws::opcode::binary, *rec));
    };
    auto send_request = [&](const wevi_proto::WrpRpcRequest& r, std::uint64_t id) {
      auto text = wevi_proto::serialize_call(r, id);
      seal_and_feed(wevi_zivara::e2ee::kRecordKindJson,
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    if (mode >= 2) {
      wevi_proto::request::Hello h;
      h.client_id = "fuzz-controller";
      h.client_name = "fuzz";
      h.client_platform = "linux";
      h.pin_channel_binding_hex = wevi_zivara::e2ee::compute_pin_channel_binding(keys->transcript, *backend->pin);
      send_request(wevi_proto::WrpRpcRequest(h), 1);
    }
    if (mode == 3) {
      namespace rq = wevi_proto::request;
      rq::OpenTerminal t;
      t.target_id = "host";
      t.shell = "/bin/sh";
      t.cols = 80;
      t.rows = 24;
      send_request(wevi_proto::WrpRpcRequest(t), 2);
      const auto port = echo->local_endpoint().port();
      send_request(wevi_proto::WrpRpcRequest(rq::OpenLoopbackTunnel{"fz", "host", port, std::nullopt, false}), 3);
      send_request(wevi_proto::WrpRpcRequest(rq::OpenTcpTunnel{1, "host", "127.0.0.1", port, false}), 4);
    }
    while (rest.size() >= 2) {
      const std::size_t len = std::min<std::size_t>(rest[0], rest.size() - 2);
      seal_and_feed(rest[1], rest.subspan(2, len));
      rest = rest.subspan(2 + len);
    }
  }
  mem->finish();
  if (!run_until(io, [&] { return ended; })) std::abort();  // the session must end with its input
  if (mode == 3) {
    fuzz_terminals().close_all_terminals(true);
    std::error_code ec;
    echo->close(ec);
  }
  return 0;
}
