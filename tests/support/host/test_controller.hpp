// A controller for host server tests, built from the landed WebSocket, key
// exchange and codec code: it connects (optionally from a chosen local
// address), runs the key exchange, sends sealed requests and reads sealed
// events, each step within a deadline. Raw frames and bytes can be sent too.
// The steps are compiled once, in test_controller.cpp.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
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
  // Also on the caller's io_context, which outlives the controller: a
  // controller's runtime is not made anew for each connection. Only one
  // controller at a time may run steps on it.
  TestController(wevi_zivara::e2ee::ControllerIdentityKeypair id, asio::io_context& io)
      : own_io_(nullptr), io_(io), identity_(std::move(id)) {}

  // Connects and upgrades; false on failure. `local` binds the client first.
  bool connect(std::uint16_t port, const std::string& local = "", const std::string& host = "127.0.0.1",
               std::chrono::seconds limit = 30s);

  // The opening handshake; false unless the answer is 101.
  bool upgrade(std::chrono::seconds limit = 30s);
  // Sends only the request line of the handshake (a later upgrade() sends the
  // rest): an upgrade in progress.
  bool begin_upgrade(std::chrono::seconds limit = 30s);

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
  bool handshake(std::chrono::seconds limit = 30s);

  bool send_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload, std::chrono::seconds limit = 30s);
  bool send_raw(std::span<const std::uint8_t> bytes, std::chrono::seconds limit = 30s);
  bool send_sealed(std::uint8_t kind, std::span<const std::uint8_t> plain);
  // The next sealed record, for a test that frames it itself.
  std::optional<std::vector<std::uint8_t>> seal(std::uint8_t kind, std::span<const std::uint8_t> plain);
  bool send_text_sealed(const std::string& text);
  // A request as the controller's call path writes it (with "req_id"), or
  // hello and submit_auth in their own text form.
  bool send_request(const wevi_proto::WrpRpcRequest& r, std::optional<std::uint64_t> req_id = std::nullopt);
  // Appends to `out` the frame send_request would write, for a test that writes the bytes
  // itself (from another thread, on native_socket()); false when sealing fails.
  bool append_request(std::vector<std::uint8_t>& out, const wevi_proto::WrpRpcRequest& r, std::uint64_t req_id);
  // The connection's socket (TCP only; -1 otherwise).
  int native_socket();

  // The next frame, or none on a timeout / end of stream.
  std::optional<wevi_zivara::ws::WsFrame> read_frame(std::chrono::seconds limit = 30s);

  // The next sealed event; binary packets that come first are kept for
  // `packet`. `closed` at the end.
  Received receive(std::chrono::seconds limit = 30s);
  // The next binary packet from the host (events that come first are kept
  // for `receive`); none at the end or on a timeout.
  std::optional<std::vector<std::uint8_t>> packet(std::chrono::seconds limit = 30s);
  // Packets already read and kept for `packet` (taking them reads nothing more).
  std::size_t kept_packets() const { return packets_.size(); }
  // The next packet whose first byte is `opcode`, dropping others.
  std::optional<std::vector<std::uint8_t>> packet_of(std::uint8_t opcode, std::chrono::seconds limit = 30s);
  bool send_packet(std::span<const std::uint8_t> bytes);

 private:
  struct Record {
    Received event;
    std::optional<std::vector<std::uint8_t>> packet;
  };
  Record next_record(std::chrono::seconds limit);

 public:
  // True when the host ends the session (Close or end of stream) within the limit.
  bool closed_within(std::chrono::seconds limit);

  // A hello with a signature of `identity` and the PIN's binding (when given).
  wevi_proto::request::Hello hello(const std::optional<std::string>& pin, bool interactive = false) const;

  // Ends the connection with a reset (no Close, no FIN).
  void reset_connection();
  // True once the host's side has acknowledged every byte sent (none waits
  // in this socket's send queue) within the limit: what a reset would drop is
  // not there.
  bool sent_all_within(std::chrono::milliseconds limit);
  // Sends the end of stream (FIN) and goes on reading.
  void end_sending();
  // Closes the socket (FIN when nothing it was sent is left unread).
  void close_connection();
  // True when the host has not ended the connection (nothing pending to read
  // counts as open).
  bool open_now();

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
    std::optional<std::optional<T>> r;
    std::exception_ptr error;
    asio::co_spawn(io_, wevi_zivara::rt::with_timeout(make(), limit), [&](std::exception_ptr e, std::optional<T> v) {
      error = e;
      r.emplace(std::move(v));
    });
    // Until this step is done: a UDP stream's own tasks never run out of work.
    while (!r && !error)
      if (io_.run_one() == 0) break;
    if (error) std::rethrow_exception(error);
    if (!r || !*r) {
      timed_out_ = true;
      return T{};
    }
    return std::move(**r);
  }

  std::unique_ptr<asio::io_context> own_io_ = std::make_unique<asio::io_context>();
  asio::io_context& io_ = *own_io_;
  std::optional<wevi_zivara::ws::WsStream> stream_;
  wevi_zivara::ws::RecvBuffer rx_;
  wevi_zivara::ws::WsFragmentState frag_;
  std::optional<wevi_zivara::e2ee::WrpE2eeHalfCipher> send_;
  std::optional<wevi_zivara::e2ee::WrpE2eeHalfCipher> recv_;
  std::vector<std::uint8_t> sealed_;  // the last record sent
  wevi_zivara::e2ee::Transcript transcript_{};
  wevi_zivara::e2ee::ControllerIdentityKeypair identity_ =
      *wevi_zivara::e2ee::ControllerIdentityKeypair::generate_ephemeral();
  bool timed_out_ = false;
  std::string path_ = "/wrp";
  bool upgrade_begun_ = false;
  int receive_buffer_ = 0;
  std::deque<Received> events_;
  std::deque<std::vector<std::uint8_t>> packets_;
};

}  // namespace wevi_test::host
