// A controller for host server tests, built from the landed WebSocket, key
// exchange and codec code: it connects (optionally from a chosen local
// address), runs the key exchange, sends sealed requests and reads sealed
// events, each step within a deadline. Raw frames and bytes can be sent too.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "proto/event/message.hpp"
#include "proto/request/request.hpp"
#include "zivara/e2ee/channel_binding.hpp"
#include "zivara/e2ee/handshake.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/client.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/recv_buffer.hpp"
#include "zivara/ws/stream.hpp"

namespace wevi_test::host {

using namespace std::chrono_literals;

// What came from the host: an event, a raw binary frame before the key
// exchange, or the end of the session.
struct Received {
  std::optional<wevi_proto::WrpRpcMessage> message;
  std::optional<std::uint64_t> req_id;
  std::string text;     // the JSON text of the message
  bool closed = false;  // Close frame or end of stream
};

class TestController {
 public:
  TestController() = default;
  // With a long-lived identity, as a real controller has one.
  explicit TestController(wevi_zivara::e2ee::ControllerIdentityKeypair id) : identity_(std::move(id)) {}

  // Connects and upgrades; false on failure. `local` binds the client first.
  bool connect(std::uint16_t port, const std::string& local = "", const std::string& host = "127.0.0.1",
               std::chrono::seconds limit = 30s) {
    return run<bool>(
        [&]() -> asio::awaitable<bool> {
          asio::ip::tcp::socket sock(io_);
          auto dst = asio::ip::tcp::endpoint(asio::ip::make_address(host), port);
          std::error_code ec;
          sock.open(dst.protocol(), ec);
          // Set before the connect, so the window the host sees stays small.
          if (receive_buffer_ > 0) sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer_), ec);
          if (!local.empty()) sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address(local), 0), ec);
          if (ec) co_return false;
          auto [cec] = co_await sock.async_connect(dst, asio::experimental::as_tuple(asio::use_awaitable));
          if (cec) co_return false;
          stream_.emplace(std::move(sock));
          co_return true;
        },
        limit);
  }

  // The opening handshake; false unless the answer is 101.
  bool upgrade(std::chrono::seconds limit = 30s) {
    return run<bool>(
        [&]() -> asio::awaitable<bool> {
          std::string req = "GET " + path_ +
                            " HTTP/1.1\r\nHost: test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
          if (!co_await stream_->write_all(asio::buffer(req))) co_return false;
          std::string head;
          std::vector<std::uint8_t> buf(4096);
          while (head.find("\r\n\r\n") == std::string::npos) {
            auto r = co_await stream_->read_some(asio::buffer(buf));
            if (!r || *r == 0) co_return false;
            head.append(reinterpret_cast<char*>(buf.data()), *r);
          }
          auto end = head.find("\r\n\r\n") + 4;
          rx_.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()) + end,
                                                   head.size() - end));
          co_return head.starts_with("HTTP/1.1 101");
        },
        limit);
  }

  // Takes the stream `make` opens on the controller's runtime (a transport
  // other than TCP: `make` gets the executor its tasks are to run on);
  // false when it gives none.
  template <class F>
  bool connect_with(F make, std::chrono::seconds limit = 30s) {
    return run<bool>(
        [&]() -> asio::awaitable<bool> {
          std::optional<wevi_zivara::ws::WsStream> s = co_await make(io_.get_executor());
          if (!s) co_return false;
          stream_.emplace(std::move(*s));
          co_return true;
        },
        limit);
  }

  bool connect_and_upgrade(std::uint16_t port, const std::string& local = "") {
    return connect(port, local) && upgrade();
  }

  // The key exchange; false unless the host answers with a valid accept frame.
  bool handshake(std::chrono::seconds limit = 30s) {
    auto hs = wevi_zivara::e2ee::E2eeClientHandshake::start();
    if (!hs) return false;
    if (!send_frame(wevi_zivara::ws::opcode::binary, hs->init_frame())) return false;
    auto frame = read_frame(limit);
    if (!frame) return false;
    auto* b = std::get_if<wevi_zivara::ws::WsBinary>(&*frame);
    if (!b) return false;
    auto done = std::move(*hs).finish(b->data);
    if (!done) return false;
    send_.emplace(std::move(done->send));
    recv_.emplace(std::move(done->recv));
    transcript_ = done->transcript;
    return true;
  }

  bool send_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload, std::chrono::seconds limit = 30s) {
    return run<bool>(
        [&]() -> asio::awaitable<bool> {
          co_return (co_await wevi_zivara::ws::write_ws_frame(*stream_, opcode, payload, true)).has_value();
        },
        limit);
  }
  bool send_raw(std::span<const std::uint8_t> bytes, std::chrono::seconds limit = 30s) {
    return run<bool>(
        [&]() -> asio::awaitable<bool> {
          co_return (co_await stream_->write_all(asio::buffer(bytes.data(), bytes.size()))).has_value();
        },
        limit);
  }
  bool send_sealed(std::uint8_t kind, std::span<const std::uint8_t> plain) {
    auto sealed = send_->seal(kind, plain);
    return sealed && send_frame(wevi_zivara::ws::opcode::binary, *sealed);
  }
  bool send_text_sealed(const std::string& text) {
    return send_sealed(wevi_zivara::e2ee::kRecordKindJson,
                       std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // A request as the controller's call path writes it (with "req_id"), or
  // hello and submit_auth in their own text form.
  bool send_request(const wevi_proto::WrpRpcRequest& r, std::optional<std::uint64_t> req_id = std::nullopt) {
    return send_text_sealed(req_id ? wevi_proto::serialize_call(r, *req_id) : r.to_text());
  }

  // The next frame, or none on a timeout / end of stream.
  std::optional<wevi_zivara::ws::WsFrame> read_frame(std::chrono::seconds limit = 30s) {
    return run<std::optional<wevi_zivara::ws::WsFrame>>(
        [&]() -> asio::awaitable<std::optional<wevi_zivara::ws::WsFrame>> {
          auto r = co_await wevi_zivara::ws::read_ws_frame(*stream_, rx_, frag_);
          if (!r || !*r) co_return std::nullopt;
          co_return std::move(**r);
        },
        limit);
  }

  // The next sealed event; binary packets that come first are kept for
  // `packet`. `closed` at the end.
  Received receive(std::chrono::seconds limit = 30s) {
    if (!events_.empty()) {
      auto r = std::move(events_.front());
      events_.pop_front();
      return r;
    }
    for (;;) {
      auto item = next_record(limit);
      if (item.packet) {
        packets_.push_back(std::move(*item.packet));
        continue;
      }
      return std::move(item.event);
    }
  }
  // The next binary packet from the host (events that come first are kept
  // for `receive`); none at the end or on a timeout.
  std::optional<std::vector<std::uint8_t>> packet(std::chrono::seconds limit = 30s) {
    if (!packets_.empty()) {
      auto p = std::move(packets_.front());
      packets_.pop_front();
      return p;
    }
    for (;;) {
      auto item = next_record(limit);
      if (item.packet) return std::move(item.packet);
      if (item.event.closed) return std::nullopt;
      events_.push_back(std::move(item.event));
    }
  }
  // Packets already read and kept for `packet` (taking them reads nothing more).
  std::size_t kept_packets() const { return packets_.size(); }
  // The next packet whose first byte is `opcode`, dropping others.
  std::optional<std::vector<std::uint8_t>> packet_of(std::uint8_t opcode, std::chrono::seconds limit = 30s) {
    for (;;) {
      auto p = packet(limit);
      if (!p || (!p->empty() && (*p)[0] == opcode)) return p;
    }
  }
  bool send_packet(std::span<const std::uint8_t> bytes) {
    return send_sealed(wevi_zivara::e2ee::kRecordKindPacket, bytes);
  }

 private:
  struct Record {
    Received event;
    std::optional<std::vector<std::uint8_t>> packet;
  };
  Record next_record(std::chrono::seconds limit) {
    Record rec;
    Received& out = rec.event;
    for (;;) {
      auto f = read_frame(limit);
      if (!f || std::holds_alternative<wevi_zivara::ws::WsClose>(*f)) {
        out.closed = true;
        return rec;
      }
      auto* b = std::get_if<wevi_zivara::ws::WsBinary>(&*f);
      if (!b || !recv_) continue;
      auto opened = recv_->open(b->data);
      if (opened && opened->kind == wevi_zivara::e2ee::kRecordKindPacket) {
        rec.packet = std::move(opened->plaintext);
        return rec;
      }
      if (!opened || opened->kind != wevi_zivara::e2ee::kRecordKindJson) {
        out.closed = true;
        return rec;
      }
      out.text.assign(opened->plaintext.begin(), opened->plaintext.end());
      out.req_id = wevi_proto::scan_request_id(out.text);
      auto m = wevi_proto::WrpRpcMessage::deserialize_json(out.text);
      if (m) out.message.emplace(std::move(*m));
      return rec;
    }
  }

 public:
  // True when the host ends the session (Close or end of stream) within the limit.
  bool closed_within(std::chrono::seconds limit) {
    for (;;) {
      auto f = read_frame(limit);
      if (!f) return !timed_out_;
      if (std::holds_alternative<wevi_zivara::ws::WsClose>(*f)) return true;
    }
  }

  // A hello with a signature of `identity` and the PIN's binding (when given).
  wevi_proto::request::Hello hello(const std::optional<std::string>& pin, bool interactive = false) const {
    wevi_proto::request::Hello h;
    h.client_id = "controller-1";
    h.client_name = "Test Controller";
    h.client_platform = "Linux";
    h.interactive_auth = interactive;
    if (pin) h.pin_channel_binding_hex = wevi_zivara::e2ee::compute_pin_channel_binding(transcript_, *pin);
    auto sig = identity_.sign_transcript(transcript_, h.client_id);
    h.controller_pubkey_hex = identity_.public_key_hex();
    if (sig) h.controller_transcript_sig_hex = *sig;
    return h;
  }

  // Ends the connection with a reset (no Close, no FIN).
  void reset_connection() {
    if (auto* t = stream_->tcp()) {
      std::error_code ec;
      t->set_option(asio::socket_base::linger(true, 0), ec);
      t->close(ec);
    }
  }
  // True when the host has not ended the connection (nothing pending to read
  // counts as open).
  bool open_now() {
    auto* t = stream_->tcp();
    if (!t) return false;
    std::uint8_t b;
    const auto n = ::recv(t->native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  const wevi_zivara::e2ee::Transcript& transcript() const { return transcript_; }
  const wevi_zivara::e2ee::ControllerIdentityKeypair& identity() const { return identity_; }
  void set_identity(wevi_zivara::e2ee::ControllerIdentityKeypair id) { identity_ = std::move(id); }
  bool timed_out() const { return timed_out_; }
  // The request path of the upgrade ("/wrp" unless set).
  void set_path(std::string path) { path_ = std::move(path); }
  // The socket's receive buffer for the next connect (0: the system's).
  void set_receive_buffer(int bytes) { receive_buffer_ = bytes; }

 private:
  template <class T, class F>
  T run(F make, std::chrono::seconds limit) {
    timed_out_ = false;
    io_.restart();
    auto fut = asio::co_spawn(io_, wevi_zivara::rt::with_timeout(make(), limit), asio::use_future);
    // Until this step is done: a UDP stream's own tasks never run out of work.
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      if (io_.run_one() == 0) break;
    auto r = fut.get();
    if (!r) {
      timed_out_ = true;
      return T{};
    }
    return std::move(*r);
  }

  asio::io_context io_;
  std::optional<wevi_zivara::ws::WsStream> stream_;
  wevi_zivara::ws::RecvBuffer rx_;
  wevi_zivara::ws::WsFragmentState frag_;
  std::optional<wevi_zivara::e2ee::WrpE2eeHalfCipher> send_;
  std::optional<wevi_zivara::e2ee::WrpE2eeHalfCipher> recv_;
  wevi_zivara::e2ee::Transcript transcript_{};
  wevi_zivara::e2ee::ControllerIdentityKeypair identity_ =
      *wevi_zivara::e2ee::ControllerIdentityKeypair::generate_ephemeral();
  bool timed_out_ = false;
  std::string path_ = "/wrp";
  int receive_buffer_ = 0;
  std::deque<Received> events_;
  std::deque<std::vector<std::uint8_t>> packets_;
};

}  // namespace wevi_test::host
