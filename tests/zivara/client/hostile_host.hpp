// A host that does what ours never does, scripted by the test: replies
// out of order or late, unnumbered events, wrong kinds, floods. Built from
// the landed upgrade, key exchange and identity.
#pragma once

#include <functional>
#include <thread>

#include <asio/ip/tcp.hpp>

#include "client_fixture.hpp"
#include "proto/wire/term_packet.hpp"
#include "zivara/e2ee/handshake.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/ws/addr/base64.hpp"
#include "zivara/ws/upgrade.hpp"

namespace wevi_test::client {

namespace ws = wevi_zivara::ws;
namespace e2ee = wevi_zivara::e2ee;
using wevi_proto::WrpRpcMessage;

// The host's side of one session after the hello.
struct HostSide {
  std::optional<ws::WsStream> stream;
  ws::RecvBuffer rx;
  ws::WsFragmentState frag;
  std::optional<e2ee::WrpE2eeHalfCipher> send, recv;

  asio::awaitable<bool> frame(std::uint8_t op, std::span<const std::uint8_t> payload) {
    co_return (co_await ws::write_ws_frame(*stream, op, payload, false)).has_value();
  }
  asio::awaitable<bool> sealed(std::uint8_t kind, std::span<const std::uint8_t> plain) {
    auto s = send->seal(kind, plain);
    co_return s&& co_await frame(ws::opcode::binary, *s);
  }
  asio::awaitable<bool> json(const std::string& text) {
    co_return co_await sealed(e2ee::kRecordKindJson, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  // Reads until a Pong comes; false at the end.
  asio::awaitable<bool> pong() {
    for (;;) {
      auto f = co_await ws::read_ws_frame(*stream, rx, frag);
      if (!f || !*f || std::holds_alternative<ws::WsClose>(**f)) co_return false;
      if (std::holds_alternative<ws::WsPong>(**f)) co_return true;
    }
  }

  // The next request text (pings and pongs skipped); empty at the end.
  asio::awaitable<std::string> request() {
    for (;;) {
      auto f = co_await ws::read_ws_frame(*stream, rx, frag);
      if (!f || !*f) co_return std::string();
      auto* b = std::get_if<ws::WsBinary>(&**f);
      if (!b) {
        if (std::holds_alternative<ws::WsClose>(**f)) co_return std::string();
        continue;
      }
      auto o = recv->open(b->data);
      if (!o) co_return std::string();
      co_return std::string(o->plaintext.begin(), o->plaintext.end());
    }
  }

  // The next packet record's plaintext (other frames and records skipped);
  // none at the end or at a record that does not open.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> packet() {
    for (;;) {
      auto f = co_await ws::read_ws_frame(*stream, rx, frag);
      if (!f || !*f) co_return std::nullopt;
      const auto* b = std::get_if<ws::WsBinary>(&**f);
      if (!b) continue;
      auto o = recv->open(b->data);
      if (!o) co_return std::nullopt;
      if (o->kind == e2ee::kRecordKindPacket) co_return std::move(o->plaintext);
    }
  }
};

inline std::string reply(const WrpRpcMessage& m, std::optional<std::uint64_t> req_id) {
  return wevi_proto::serialize_rpc_reply(m, req_id);
}
inline std::vector<std::uint8_t> term_data(std::uint16_t t, const std::vector<std::uint8_t>& chunk) {
  return wevi_proto::wire::encode_term_data(t, 0, chunk);
}

// g++ 12 mishandles temporaries inside co_await expressions: scripts send
// through named copies.
#define HOSTILE_SEND(h, msg, id)              \
  do {                                        \
    const std::string text_ = reply(msg, id); \
    co_await (h).json(text_);                 \
  } while (0)

// How the host answers the hello before its script runs.
struct HostileOptions {
  std::string host_id = host::unique_host_id();
  // False: no welcome, the script runs right after the hello.
  bool welcome = true;
  std::optional<wevi_proto::policy::DynamicNetworkProfile> network_profile;
  // The receive buffer of the host's socket (0: the system's); small, the
  // controller's writes stall sooner when the host stops reading.
  int receive_buffer = 0;
};

class HostileHost {
 public:
  using Script = std::function<asio::awaitable<void>(HostSide&)>;
  explicit HostileHost(Script script, HostileOptions options = {})
      : host_id(options.host_id), script_(std::move(script)), options_(std::move(options)) {
    acceptor_.open(asio::ip::tcp::v4());
    // Accepted sockets take it from the listening one: the window it offers
    // (and its scale) is small from the first segment.
    if (options_.receive_buffer > 0)
      acceptor_.set_option(asio::socket_base::receive_buffer_size(options_.receive_buffer));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HostileHost() {
    io_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  std::atomic<bool> script_done{false};
  const std::string host_id;

 private:
  asio::awaitable<void> serve() {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto up = co_await ws::accept_ws_upgrade(std::move(sock));
    if (!up) co_return;
    // The upgrade tunes the socket for frames (4 MiB buffers): the small
    // buffer goes back on. The listener's kept the window small until now.
    if (options_.receive_buffer > 0)
      up->second.set_option(asio::socket_base::receive_buffer_size(options_.receive_buffer));
    HostSide h;
    h.stream.emplace(std::move(up->second));
    auto init = co_await ws::read_ws_frame(*h.stream, h.rx, h.frag);
    if (!init || !*init) co_return;
    auto acc = e2ee::accept_client_e2ee_init(std::get<ws::WsBinary>(**init).data);
    if (!acc) co_return;
    h.send.emplace(std::move(acc->send));
    h.recv.emplace(std::move(acc->recv));
    if (!co_await h.frame(ws::opcode::binary, acc->accept_frame)) co_return;
    if ((co_await h.request()).empty()) co_return;  // the hello
    if (options_.welcome) {
      wevi_proto::event::Welcome w;
      w.host_id = host_id;
      w.host_name = "Hostile";
      w.host_platform = "linux";
      w.host_identity_pubkey_hex = keys_.public_key_hex();
      w.host_transcript_sig_hex = *keys_.sign_transcript(acc->transcript);
      w.network_profile = options_.network_profile;
      const std::string welcome = reply(WrpRpcMessage(w), std::nullopt);
      if (!co_await h.json(welcome)) co_return;
    }
    co_await script_(h);
    script_done = true;
    // Keep the connection until the controller ends it.
    while (!(co_await h.request()).empty()) {
    }
  }

  Script script_;
  HostileOptions options_;
  e2ee::HostIdentityKeypair keys_{*e2ee::Ed25519Keypair::generate()};
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace wevi_test::client
