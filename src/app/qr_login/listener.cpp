#include "app/qr_login/listener.hpp"

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/give_way.hpp"
#include "zivara/rt/penalties.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/shutdown_handle.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara_app_lib::qr_login {
namespace {

using asio::ip::tcp;
using namespace wevi_zivara::rt::race_operators;
using wevi_zivara::rt::kAsTuple;

constexpr std::chrono::milliseconds kClockPoll{200};

// The connections being served, in the order they came. One more than the
// room takes the place of the oldest connection of the address holding most
// (wevi_zivara::rt::holder_giving_way), when that address holds more than the
// newcomer's; so a flood spread over a few addresses never keeps the phone out.
// The address that gave way is refused for a while (longer each time): the
// flood's addresses cannot take each other's places in an endless churn.
class Connections : public std::enable_shared_from_this<Connections> {
  struct Holder {
    std::uint64_t id;
    std::string address;
    std::shared_ptr<wevi_zivara::rt::ShutdownHandle> end;
  };

 public:
  // A connection's place; gives it back when it goes.
  class Place {
   public:
    Place(std::shared_ptr<Connections> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { owner_->give_back(id_); }

   private:
    std::shared_ptr<Connections> owner_;
    std::uint64_t id_;
  };

  explicit Connections(const wevi_zivara::rt::Clock& clock) : clock_(clock) {}

  // None when the address serves a penalty or holds its share already, or
  // the room is full and no address holds more than this one's.
  std::unique_ptr<Place> take(const asio::ip::address& address, std::shared_ptr<wevi_zivara::rt::ShutdownHandle> end) {
    std::shared_ptr<wevi_zivara::rt::ShutdownHandle> evicted;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      const auto key = address.to_string();
      const auto now = clock_.now();
      if (penalties_.active(key, now)) return nullptr;
      if (static_cast<std::size_t>(std::ranges::count(holders_, key, &Holder::address)) >= kQrMaxConnectionsPerAddress)
        return nullptr;
      if (holders_.size() >= kQrMaxConnections) {
        const wevi_zivara::rt::GiveWayRule rule{[](const Holder&) -> std::string_view { return "lan"; },
                                                [](const Holder& h) -> std::string_view { return h.address; },
                                                [](const Holder&) { return true; }, [](const Holder&) { return true; },
                                                [&](const Holder& h) { return penalties_.last_until(h.address); }};
        const auto giving = wevi_zivara::rt::holder_giving_way(holders_.begin(), holders_.end(), "lan", key, rule);
        if (giving == holders_.end()) return nullptr;
        evicted = std::move(giving->end);
        penalties_.add(giving->address, now);
        holders_.erase(giving);
      }
      id = next_id_++;
      holders_.push_back(Holder{id, key, std::move(end)});
    }
    if (evicted) evicted->shutdown();
    return std::make_unique<Place>(shared_from_this(), id);
  }

 private:
  void give_back(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(holders_, [id](const Holder& h) { return h.id == id; });
  }

  const wevi_zivara::rt::Clock& clock_;
  std::mutex mutex_;
  std::list<Holder> holders_;
  std::uint64_t next_id_ = 1;
  wevi_zivara::rt::Penalties penalties_{kQrGiveWayPenalty, kQrMaxGiveWayPenalty};
};

struct Listener {
  Listener(tcp::acceptor a, QrListenerContext c) : acceptor(std::move(a)), ctx(std::move(c)) {}
  tcp::acceptor acceptor;
  const QrListenerContext ctx;
  std::shared_ptr<Connections> connections = std::make_shared<Connections>(*ctx.clock);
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

asio::awaitable<void> handle_qr_auth_connection(std::shared_ptr<Listener> self, tcp::socket socket,
                                                std::unique_ptr<Connections::Place> place,
                                                std::shared_ptr<wevi_zivara::rt::ShutdownHandle> end) {
  co_await serve_request(socket, self->ctx);
  end->release();
  place.reset();
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Accepts until the socket is closed; a connection without a place is closed at once, unread.
asio::awaitable<void> accept_loop(std::shared_ptr<Listener> self, asio::any_io_executor handlers) {
  for (;;) {
    auto [ec, socket] = co_await wevi_zivara::rt::accept_cloexec(self->acceptor, handlers);
    if (!self->acceptor.is_open()) co_return;
    if (ec) continue;
    std::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;
    auto end = std::make_shared<wevi_zivara::rt::ShutdownHandle>(socket.native_handle());
    auto place = self->connections->take(peer.address(), end);
    if (!place) {
      end->release();
      continue;  // the socket closes as it goes
    }
    asio::co_spawn(handlers, handle_qr_auth_connection(self, std::move(socket), std::move(place), std::move(end)),
                   asio::detached);
  }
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
  asio::co_spawn(strand, accept_loop(self, ex), asio::detached);
  asio::co_spawn(strand, stop_when_done(self, std::move(stop), deadline), asio::detached);
}

}  // namespace wevi_zivara_app_lib::qr_login
