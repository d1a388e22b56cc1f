#include "app/commands/account/wakeup_listener.hpp"

#include <array>
#include <atomic>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "app/commands/account/capped_accept.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using asio::ip::tcp;
using wevi_zivara::rt::kAsTuple;

struct Listener {
  Listener(tcp::acceptor a, std::function<void()> f) : acceptor(std::move(a)), focus(std::move(f)) {}
  tcp::acceptor acceptor;
  std::function<void()> focus;
  std::atomic<std::size_t> serving{0};
};

// What arrives is not looked at: any request gets the same answer.
asio::awaitable<bool> read_once(tcp::socket& socket) {
  std::array<char, kWakeupReadLimit> buf{};
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kAsTuple);
  co_return !ec && n > 0;
}

asio::awaitable<void> serve(std::shared_ptr<Listener> self, tcp::socket socket) {
  auto read = read_once(socket);
  (void)co_await wevi_zivara::rt::with_timeout(std::move(read), kWakeupReadWait);
  (void)co_await asio::async_write(socket, asio::buffer(kWakeupAnswer), kAsTuple);
  if (self->focus) self->focus();
  // Its place is free before the peer sees the end.
  self->serving.fetch_sub(1);
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> stop_when_done(std::shared_ptr<Listener> self, wevi_zivara::rt::WatchReceiver<bool> cancel,
                                     std::chrono::milliseconds run_time) {
  auto cancelled = wevi_zivara::rt::until_true(std::move(cancel));
  (void)co_await wevi_zivara::rt::with_timeout(std::move(cancelled), run_time);
  std::error_code ignored;
  self->acceptor.close(ignored);
}

}  // namespace

void spawn_desktop_wakeup_listener(asio::any_io_executor ex, tcp::acceptor listener,
                                   wevi_zivara::rt::WatchReceiver<bool> cancel, std::chrono::milliseconds run_time,
                                   std::function<void()> focus) {
  // The accept loop and its stop share a strand: the socket is closed between
  // two of its operations, never during one.
  auto strand = asio::make_strand(ex);
  std::error_code ec;
  const auto endpoint = listener.local_endpoint(ec);
  if (ec) return;
  const auto native = listener.release(ec);
  if (ec) return;
  auto self = std::make_shared<Listener>(tcp::acceptor(strand, endpoint.protocol(), native), std::move(focus));
  asio::co_spawn(strand, accept_capped(self, ex, kWakeupMaxConnections, &serve), asio::detached);
  asio::co_spawn(strand, stop_when_done(self, std::move(cancel), run_time), asio::detached);
}

}  // namespace wevi_zivara_app_lib::commands
