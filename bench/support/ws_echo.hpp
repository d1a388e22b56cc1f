// An echo server on our own WebSocket code, as the peer a session's round
// trip is measured against: it takes one connection on 127.0.0.1 and answers
// every message with a binary message of `reply` bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>

#include "zivara/rt/runtime.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/recv_buffer.hpp"
#include "zivara/ws/stream.hpp"
#include "zivara/ws/upgrade.hpp"

namespace wevi_bench {

struct OwnWsEcho {
  wevi_zivara::rt::Runtime rt{1};
  asio::ip::tcp::acceptor acceptor{rt.context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  explicit OwnWsEcho(std::size_t reply) { asio::co_spawn(rt.executor(), serve(reply), asio::detached); }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve(std::size_t reply) {
    auto [ec, s] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto up = co_await wevi_zivara::ws::accept_ws_upgrade(std::move(s));
    if (!up) co_return;
    wevi_zivara::ws::WsStream stream(std::move(up->second));
    wevi_zivara::ws::RecvBuffer rx;
    wevi_zivara::ws::WsFragmentState frag;
    std::vector<std::uint8_t> out(reply, 0x61);
    for (;;) {
      auto f = co_await wevi_zivara::ws::read_ws_frame(stream, rx, frag);
      if (!f || !*f) co_return;
      if (!co_await wevi_zivara::ws::write_ws_frame(stream, wevi_zivara::ws::opcode::binary, out, false)) co_return;
    }
  }
};

}  // namespace wevi_bench
