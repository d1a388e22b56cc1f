/*
 * Opens the controller's stream on one UDP socket, either a punched one taken from the context's
 * list or a fresh one bound here. The SYN loop repeats until the host accepts, refuses or the
 * budget ends, and goes on at once with the cookie when challenged. After that a detached receive
 * task is the socket's reader: it feeds the driver's inbox and the fast-path queue until the
 * shared record says the driver is done. Punched sockets wait in a list owned by their I/O
 * context, which empties it on shutdown.
 */
#include "zivara/udp_stream/client.hpp"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/ifaces/classify.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/udp_fast/mux.hpp"
#include "zivara/udp_stream/driver.hpp"
#include "zivara/ws/addr/ip_class.hpp"
#include "zivara/ws/client.hpp"

namespace wevi_zivara::udp_stream {

namespace {

// A longer datagram is cut to this length by recvfrom, without an error.
constexpr std::size_t kRecvBuffer = 2048;
// Caps the datagrams read per wake-up, so under steady traffic the receive task still gets back to
// its end check.
constexpr int kDrainLimit = 32;
// On a quiet socket this is about the longest the receive task takes to notice that the driver has
// ended.
constexpr auto kReceiveWait = std::chrono::milliseconds(500);
// With no answer and a budget of 100 ms, SYNs leave at about 0, 45 and 90 ms, and the last wait is
// cut to 10 ms.
constexpr auto kSynRepeat = std::chrono::milliseconds(45);
constexpr auto kSynRepeatWithCookie = std::chrono::milliseconds(55);

std::string addr_text(const udp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// Compares IPv6 by bytes because address equality would also compare the scope id. The families
// are checked first: to_v4() throws on an IPv6 address.
bool same_ip(const udp::endpoint& a, const udp::endpoint& b) {
  if (a.address().is_v4() != b.address().is_v4()) return false;
  if (a.address().is_v4()) return a.address().to_v4() == b.address().to_v4();
  return a.address().to_v6().to_bytes() == b.address().to_v6().to_bytes();
}

// Equal including the IPv6 flow information and scope id.
bool same_exact(const udp::endpoint& a, const udp::endpoint& b) {
  // Endpoint equality covers address, port and scope id but not the flow information, which is
  // read from the raw socket address below.
  if (!(a == b)) return false;
  if (a.address().is_v4()) return true;
  const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
  const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
  return x->sin6_flowinfo == y->sin6_flowinfo;
}

// One non-blocking receive with its source; none when nothing waits or on
// errors (the kind goes to `err`).
std::optional<std::size_t> try_recv(udp::socket& s, std::span<std::uint8_t> buf, udp::endpoint& from, int& err) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  const ssize_t r =
      ::recvfrom(s.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
  if (r < 0) {
    err = errno;
    return std::nullopt;
  }
  err = 0;
  // The copied bytes carry the address family; resize() then sets the length that goes with it.
  std::memcpy(from.data(), &ss, sl);
  from.resize(sl);
  return static_cast<std::size_t>(r);
}

// True only when the socket became readable: a timeout leaves `r` empty, and a failed wait carries
// its error in the tuple. Callers cannot tell these two apart.
asio::awaitable<bool> wait_readable(udp::socket& s, std::chrono::steady_clock::duration d) {
  auto r = co_await rt::with_timeout(
      s.async_wait(udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable)), d);
  co_return r && !std::get<0>(*r);
}

// For an IPv4 peer a particular local interface may be chosen; with no choice, or when binding to
// it fails, the socket falls back to any local address. IPv6 always takes the fallback.
rt::IoResult<std::shared_ptr<udp::socket>> fresh_socket(asio::any_io_executor ex, const udp::endpoint& peer) {
  auto s = std::make_shared<udp::socket>(ex);
  std::error_code ec;
  rt::open_cloexec(*s, peer.protocol(), ec);
  if (ec) return rt::io_fail(ec);
  // No SO_REUSEADDR / SO_REUSEPORT: with either, the kernel may give this
  // ephemeral bind a port another such socket still uses, and datagrams of
  // one stream would reach the other.
  bool bound = false;
  if (peer.address().is_v4()) {
    const auto b = peer.address().to_v4().to_bytes();
    const ws::Ipv4Bytes target{b[0], b[1], b[2], b[3]};
    // A local address for a LAN target comes first; the physical egress is asked for only when
    // there is none and the target is public.
    auto choice = ifaces::find_local_physical_lan_bind_v4(target);
    if (!choice && ws::is_public_unicast_ipv4(target)) choice = ifaces::find_primary_physical_egress_v4_if_tun_active();
    if (choice) {
      // The option takes the interface index in network byte order; 0 means no particular
      // interface.
      const std::uint32_t index = htonl(choice->if_index.value_or(0));
      (void)::setsockopt(s->native_handle(), IPPROTO_IP, IP_UNICAST_IF, &index, sizeof index);
      s->bind({asio::ip::address_v4(choice->addr), 0}, ec);
      if (ec) {
        // Undo the interface choice, or the socket would still send through it after the fallback
        // bind.
        const std::uint32_t zero = 0;
        (void)::setsockopt(s->native_handle(), IPPROTO_IP, IP_UNICAST_IF, &zero, sizeof zero);
      } else {
        bound = true;
      }
    }
  }
  if (!bound) {
    s->bind(udp::endpoint(peer.protocol(), 0), ec);
    if (ec) return rt::io_fail(ec);
  }
  udp_fast::tune_udp_socket_buffers(*s);  // buffers and IP_TOS 0x88
  s->non_blocking(true, ec);
  // For UDP this sends nothing: it fixes the peer, so the kernel filters out other sources and can
  // report ICMP errors on the socket.
  if (!ec) s->connect(peer, ec);
  if (ec) return rt::io_fail(ec);
  return s;
}

// On a connected socket the first call may only return a pending ICMP error, which clears it, so
// the second try can still send. If both fail, the SYN loop repeats anyway.
void send_syn(udp::socket& s, const udp::endpoint& peer, const Bytes& syn) {
  if (::sendto(s.native_handle(), syn.data(), syn.size(), MSG_DONTWAIT | MSG_NOSIGNAL, peer.data(),
               static_cast<socklen_t>(peer.size())) < 0)
    (void)::send(s.native_handle(), syn.data(), syn.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Sorts one datagram from the socket: stream segments for this stream into
// the inbox, fast-path datagrams into the fast queue.
void route_datagram(ByteView d, const udp::endpoint& from, const udp::endpoint& peer, std::uint64_t id,
                    const InboxSender& inbox, BoundedQueue<Bytes>& fast) {
  if (!same_ip(from, peer) || d.size() < kMinDatagram || d[0] != 'W' || d[1] != 'V') return;
  // Copied because the receive buffer is reused for the next datagram; a full queue, or one whose
  // receiver is gone, drops it.
  if (d[2] < kTypeSyn || d[2] > kTypeReservedStream) {
    (void)fast.offer(Bytes(d.begin(), d.end()));
    return;
  }
  if (segment_direction(d) != kDirHost || segment_stream_id(d) != id) return;
  if (auto ev = parse_inbound_segment(d)) (void)inbox.push({from, std::move(*ev)});
}

asio::awaitable<void> receive_task(std::shared_ptr<udp::socket> s, udp::endpoint peer, std::uint64_t id,
                                   InboxSender inbox, std::shared_ptr<BoundedQueue<Bytes>> fast, SharedRecord record) {
  std::vector<std::uint8_t> buf(kRecvBuffer);
  for (;;) {
    // Runs until the driver has ended: after the handle's release the
    // driver still needs the peer's acknowledgements.
    if (record->with([](const StreamIoShared& st) { return st.driver_done; }).value_or(false)) break;
    // A timeout leads back to the end check above, not out of the task.
    if (!co_await wait_readable(*s, kReceiveWait)) continue;
    for (int n = 0; n < kDrainLimit; ++n) {
      udp::endpoint from;
      int err = 0;
      auto got = try_recv(*s, buf, from, err);
      if (!got) break;
      route_datagram(std::span(buf.data(), *got), from, peer, id, inbox, *fast);
    }
  }
  // Tells the fast-path reader that no more will come; datagrams already queued can still be read.
  fast->close_sending();
}

}  // namespace

std::optional<FastReceiver> SharedClientUdpTransport::take_fast_rx() {
  // The exchange leaves none behind under the lock, so only the first caller gets the receiver.
  // The one moved from holds no queue any more, so destroying it does not close the queue.
  auto r = fast_.with([](std::optional<FastReceiver>& f) { return std::exchange(f, std::nullopt); });
  if (!r) return std::nullopt;
  return std::move(*r);
}

asio::awaitable<rt::IoResult<std::shared_ptr<UdpReliableStream>>> connect_udp_reliable_stream(
    udp::endpoint peer, std::chrono::steady_clock::duration budget, const rt::Clock* clock) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<udp::socket> s = take_punched_client_socket(asio::query(ex, asio::execution::context), peer);
  if (s) {
    std::error_code ec;
    s->connect(peer, ec);  // a failure leaves the socket usable with send-to
  } else {
    auto fresh = fresh_socket(ex, peer);
    if (!fresh) co_return std::unexpected(fresh.error());
    s = std::move(*fresh);
  }
  std::uint64_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1)
    co_return rt::io_fail(rt::IoErrorKind::other, "secure random source unavailable");
  // The host drops SYNs with id 0.
  if (id == 0) id = 1;

  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::optional<Cookie> cookie;
  bool accepted = false, refused = false;
  std::vector<Bytes> early;
  std::vector<std::uint8_t> buf(kRecvBuffer);
  // The budget runs on the steady clock; `clock` is only handed to the driver. A zero budget sends
  // nothing and ends as timed out.
  while (!accepted && !refused && std::chrono::steady_clock::now() < deadline) {
    send_syn(*s, peer, encode_syn_packet(id, cookie));
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto wait_end = std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(
                                                                 cookie ? kSynRepeatWithCookie : kSynRepeat, left);
    // Set to end the current wait early and send the next SYN without the repeat delay.
    bool next_syn = false;
    while (!accepted && !refused && !next_syn) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= wait_end) break;
      if (!co_await wait_readable(*s, wait_end - now)) break;
      for (;;) {
        udp::endpoint from;
        int err = 0;
        auto got = try_recv(*s, buf, from, err);
        if (!got) {
          // Connection reset (an ICMP error) leaves the wait going; any
          // other error sends the next SYN at once.
          if (err != EAGAIN && err != EWOULDBLOCK && err != ECONNREFUSED && err != ECONNRESET) next_syn = true;
          break;
        }
        ByteView d(buf.data(), *got);
        if (!same_ip(from, peer) || d.size() < kMinDatagram || d[0] != 'W' || d[1] != 'V') continue;
        if (segment_direction(d) != kDirHost || segment_stream_id(d) != id) continue;
        if (d[2] == kTypeSynAnswer && d.size() >= kSynLen) {
          if (d[12] == kSynChallenge) {
            // The next SYN carries this cookie at once. A later challenge replaces it, as happens
            // when the host sees a new source port and the old cookie no longer fits.
            Cookie c{};
            std::memcpy(c.data(), d.data() + 16, kCookieLen);
            cookie = c;
            next_syn = true;
            break;
          }
          if (d[12] == kSynAccepted) accepted = true;
          if (d[12] == kSynRefused) refused = true;
        } else if (d[2] == kTypeData) {
          // Data from the host proves that it accepted, even when its answer was lost or
          // overtaken. The segment is kept for the inbox, which does not exist yet.
          early.emplace_back(d.begin(), d.end());
          accepted = true;
        }
      }
    }
  }
  // Tested before `accepted`, so a refusal wins if one batch of datagrams held both.
  if (refused)
    co_return rt::io_fail(rt::IoErrorKind::connection_refused,
                          "UDP P2P stream refused by host (" + addr_text(peer) + ")");
  if (!accepted)
    co_return rt::io_fail(rt::IoErrorKind::timed_out, "UDP P2P stream handshake timed out (" + addr_text(peer) + ")");

  auto record = StreamIoShared::create();
  auto signal = std::make_shared<WakeSignal>(ex);
  auto shared_peer = std::make_shared<rt::Guarded<udp::endpoint>>("UDP stream peer lock", peer);
  auto inbox = std::make_shared<SegmentInbox>(signal);
  auto fast = std::make_shared<BoundedQueue<Bytes>>(ex, kFastQueueBound);
  InboxSender sender(inbox);
  // Pushed before the receive task starts, so these segments stay ahead of what it reads.
  for (const auto& d : early)
    if (auto ev = parse_inbound_segment(d)) (void)sender.push({peer, std::move(*ev)});
  // The task holds its own references to the socket, the queue and the record, so it can outlive
  // the returned stream while the driver finishes.
  asio::co_spawn(ex, receive_task(s, peer, id, sender, fast, record), asio::detached);
  DriverParams p;
  p.stream_id = id;
  p.direction = kDirController;
  p.connected = true;
  p.socket = s;
  p.peer = shared_peer;
  p.record = record;
  p.signal = signal;
  p.inbox = inbox;
  p.clock = clock;
  spawn_stream_driver(std::move(p));
  // If nobody takes the receiver, it goes with the transport, which closes the queue, and later
  // fast-path datagrams are dropped.
  auto transport = std::make_shared<SharedClientUdpTransport>(peer, s, FastReceiver(fast));
  co_return std::make_shared<UdpReliableStream>(peer, record, signal, std::move(transport));
}

void install_udp_stream_connector() {
  ws::install_udp_connector([](udp::endpoint peer, std::chrono::steady_clock::duration limit)
                                -> asio::awaitable<rt::IoResult<std::shared_ptr<ws::ReliableByteStream>>> {
    auto r = co_await connect_udp_reliable_stream(peer, limit);
    if (!r) co_return std::unexpected(r.error());
    co_return std::shared_ptr<ws::ReliableByteStream>(std::move(*r));
  });
}

std::shared_ptr<SharedClientUdpTransport> client_udp_transport_of(ws::WsStream& stream) {
  // Wrappers may be nested, so this descends until it meets a stream without one.
  if (auto* m = stream.metered()) return m->inner ? client_udp_transport_of(*m->inner) : nullptr;
  auto* u = stream.udp();
  if (!u) return nullptr;
  auto* reliable = dynamic_cast<UdpReliableStream*>(u->get());
  return reliable ? reliable->client_transport() : nullptr;
}

void PunchedSocketList::drop_stale(std::deque<Entry>& l, rt::MonoTime now) const {
  // An entry aged exactly 12 s is already stale. No timer runs this, so an old socket stays open,
  // and counted by size(), until the next stash or take.
  std::erase_if(l, [&](const Entry& e) { return now - e.at >= kPunchedStale; });
}

void PunchedSocketList::stash(const udp::endpoint& peer, std::shared_ptr<udp::socket> socket) {
  const auto now = clock_.now();
  (void)list_.with([&](std::deque<Entry>& l) {
    // The entry for the same address goes first, so renewing one in a full list does not also
    // evict another.
    std::erase_if(l, [&](const Entry& e) { return same_exact(e.peer, peer); });
    drop_stale(l, now);
    if (l.size() >= kMaxPunchedSockets) l.pop_front();
    l.push_back({peer, std::move(socket), now});
  });
}

std::shared_ptr<udp::socket> PunchedSocketList::take(const udp::endpoint& peer) {
  const auto now = clock_.now();
  return list_
      .with([&](std::deque<Entry>& l) -> std::shared_ptr<udp::socket> {
        drop_stale(l, now);
        // New entries are added at the back, so searching from there finds the newest.
        auto found = std::find_if(l.rbegin(), l.rend(), [&](const Entry& e) { return same_exact(e.peer, peer); });
        // The port may differ: a socket stashed for port 4000 also serves a request for port 5000
        // at the same IP address.
        if (found == l.rend())
          found = std::find_if(l.rbegin(), l.rend(), [&](const Entry& e) { return same_ip(e.peer, peer); });
        if (found == l.rend()) return nullptr;
        auto s = std::move(found->socket);
        // A reverse iterator's base() lies one past its element, so one step further gives the
        // element itself: for the last entry, end() - 1.
        l.erase(std::next(found).base());
        return s;
      })
      .value_or(nullptr);
}

std::size_t PunchedSocketList::size() const {
  return list_.read([](const std::deque<Entry>& l) { return l.size(); }).value_or(0);
}

void PunchedSocketList::clear() {
  // Declared outside the lock, so the sockets taken from the list are released after it is
  // unlocked.
  std::deque<Entry> gone;
  (void)list_.with([&](std::deque<Entry>& l) { gone.swap(l); });
}

namespace {

class PunchedSocketService : public asio::execution_context::service {
 public:
  // Asio finds a service in a context by this static id.
  static inline asio::execution_context::id id;
  explicit PunchedSocketService(asio::execution_context& context) : service(context) {}
  PunchedSocketList list;

 private:
  // Runs before the context's own services are destroyed, while the sockets
  // can still deregister from its reactor.
  void shutdown() override { list.clear(); }
};

}  // namespace

PunchedSocketList& punched_client_sockets(asio::execution_context& context) {
  // Created on first use, one per context; the reference is valid only as long as the context.
  return asio::use_service<PunchedSocketService>(context).list;
}

void stash_punched_client_socket(const udp::endpoint& peer, std::shared_ptr<udp::socket> socket) {
  if (!socket) return;
  // Looked up before the socket is moved into the list.
  auto& context = asio::query(socket->get_executor(), asio::execution::context);
  punched_client_sockets(context).stash(peer, std::move(socket));
}

std::shared_ptr<udp::socket> take_punched_client_socket(asio::execution_context& context, const udp::endpoint& peer) {
  return punched_client_sockets(context).take(peer);
}

}  // namespace wevi_zivara::udp_stream
