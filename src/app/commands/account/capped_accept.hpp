// The accept loop of a small loopback or LAN listener that serves each
// connection on its own and holds at most a given number at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>

#include "zivara/rt/cloexec_socket.hpp"

namespace wevi_zivara_app_lib::commands {

// Accepts on `self->acceptor` until it is closed. Each connection is served by
// `serve(self, socket)` on `handlers` while fewer than `cap` are being served
// (`self->serving` counts them; `serve` gives its place back); one past the
// cap is closed at once, unread.
template <class Listener>
asio::awaitable<void> accept_capped(std::shared_ptr<Listener> self, asio::any_io_executor handlers, std::size_t cap,
                                    asio::awaitable<void> (*serve)(std::shared_ptr<Listener>, asio::ip::tcp::socket)) {
  for (;;) {
    auto [ec, socket] = co_await wevi_zivara::rt::accept_cloexec(self->acceptor, handlers);
    if (!self->acceptor.is_open()) co_return;
    if (ec) continue;
    if (self->serving.load() >= cap) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    self->serving.fetch_add(1);
    asio::co_spawn(handlers, serve(self, std::move(socket)), asio::detached);
  }
}

}  // namespace wevi_zivara_app_lib::commands
