#include "app/qr_login/listener.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "app/commands/account/capped_accept.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara_app_lib::qr_login {
namespace {

using asio::ip::tcp;
using namespace wevi_zivara::rt::race_operators;
using wevi_zivara::rt::kAsTuple;

constexpr std::chrono::milliseconds kClockPoll{200};

struct Listener {
  Listener(tcp::acceptor a, QrListenerContext c) : acceptor(std::move(a)), ctx(std::move(c)) {}
  tcp::acceptor acceptor;
  const QrListenerContext ctx;
  std::atomic<std::size_t> serving{0};
  // Connections served per peer address.
  std::mutex mutex;
  std::map<asio::ip::address, std::size_t> per_address;
};

// A connection's place among those of its address; none when the address
// holds its share already. Gives the place back when it goes.
class AddressPlace {
 public:
  AddressPlace(std::shared_ptr<Listener> self, asio::ip::address address)
      : self_(std::move(self)), address_(std::move(address)) {
    std::lock_guard lock(self_->mutex);
    auto& n = self_->per_address[address_];
    taken_ = n < kQrMaxConnectionsPerAddress;
    if (taken_) ++n;
  }
  ~AddressPlace() {
    if (!taken_) return;
    std::lock_guard lock(self_->mutex);
    if (auto it = self_->per_address.find(address_); it != self_->per_address.end() && --it->second == 0)
      self_->per_address.erase(it);
  }
  AddressPlace(const AddressPlace&) = delete;
  AddressPlace& operator=(const AddressPlace&) = delete;
  explicit operator bool() const { return taken_; }

 private:
  std::shared_ptr<Listener> self_;
  asio::ip::address address_;
  bool taken_ = false;
};

// True once the peer sent its first bytes (or closed) before `deadline`.
asio::awaitable<bool> first_bytes(tcp::socket& socket, const wevi_zivara::rt::Clock& clock,
                                  wevi_zivara::rt::MonoTime deadline) {
  auto readable = socket.async_wait(tcp::socket::wait_read, kAsTuple);
  auto timer = wait_until(clock, deadline);
  auto race = std::move(readable) || std::move(timer);
  co_return (co_await std::move(race)).index() == 0;
}

// The request, when its header ends within the read limit.
asio::awaitable<void> serve_request(tcp::socket& socket, const QrListenerContext& ctx) {
  const auto began = ctx.clock->now();
  // A peer on the LAN sends its request at once: one that stays silent gives
  // its place up early, so a flood of them leaves room for the phone.
  auto silent = first_bytes(socket, *ctx.clock, began + kQrFirstBytesLimit);
  if (!co_await std::move(silent)) co_return;
  QrRequestReader reader;
  // The race is made before it is awaited: g++ 12 destroys by-value
  // arguments of a call inside a co_await expression twice.
  auto read = read_qr_auth_request(socket, reader);
  auto timer = wait_until(*ctx.clock, began + kQrReadLimit);
  auto race = std::move(read) || std::move(timer);
  const auto raced = co_await std::move(race);
  if (raced.index() == 0 && reader.header_seen()) {
    const QrHttpReply reply = dispatch_qr_auth_request(reader, ctx);
    co_await write_http_json(socket, reply.code, reply.body);
  }
}

asio::awaitable<void> handle_qr_auth_connection(std::shared_ptr<Listener> self, tcp::socket socket) {
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (!ec) {
    // One address holding its share: this one is closed unread.
    if (AddressPlace place(self, peer.address()); place) co_await serve_request(socket, self->ctx);
  }
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  self->serving.fetch_sub(1);
}

// Until the value is true, its sender is gone, or the deadline on the clock.
asio::awaitable<void> stop_when_done(std::shared_ptr<Listener> self, wevi_zivara::rt::WatchReceiver<bool> stop,
                                     wevi_zivara::rt::MonoTime deadline) {
  auto stopped = wevi_zivara::rt::until_true(std::move(stop));
  auto timer = wait_until(*self->ctx.clock, deadline);
  auto race = std::move(stopped) || std::move(timer);
  (void)co_await std::move(race);
  std::error_code ignored;
  self->acceptor.close(ignored);
}

}  // namespace

asio::awaitable<void> wait_until(const wevi_zivara::rt::Clock& clock, wevi_zivara::rt::MonoTime deadline) {
  for (auto now = clock.now(); now < deadline; now = clock.now()) {
    const auto left = deadline - now;
    co_await wevi_zivara::rt::sleep_for(left < kClockPoll ? left : std::chrono::steady_clock::duration(kClockPoll));
  }
}

std::expected<tcp::acceptor, std::string> open_qr_auth_listener(asio::any_io_executor ex) {
  std::error_code ec;
  tcp::acceptor listener(ex);
  const tcp::endpoint any(asio::ip::address_v4::any(), 0);
  wevi_zivara::rt::open_cloexec(listener, any.protocol(), ec);
  if (!ec) listener.bind(any, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return listener;
}

void serve_qr_auth_listener(asio::any_io_executor ex, tcp::acceptor listener, wevi_zivara::rt::WatchReceiver<bool> stop,
                            QrListenerContext ctx) {
  // The accept loop and its stop share a strand: the socket is closed between
  // two of its operations, never during one.
  auto strand = asio::make_strand(ex);
  std::error_code ec;
  const auto endpoint = listener.local_endpoint(ec);
  if (ec) return;
  const auto native = listener.release(ec);
  if (ec) return;
  // The listener's life counts from here, a little after its challenge's.
  const auto deadline = ctx.clock->now() + kQrListenerLifetime;
  auto self = std::make_shared<Listener>(tcp::acceptor(strand, endpoint.protocol(), native), std::move(ctx));
  asio::co_spawn(strand, commands::accept_capped(self, ex, kQrMaxConnections, &handle_qr_auth_connection),
                 asio::detached);
  asio::co_spawn(strand, stop_when_done(self, std::move(stop), deadline), asio::detached);
}

}  // namespace wevi_zivara_app_lib::qr_login
