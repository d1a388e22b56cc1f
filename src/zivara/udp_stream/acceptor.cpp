/*
 * Answers a SYN from a hash alone until the sender returns the cookie, which shows that it
 * receives at its claimed address; only then does the stream take a table slot, a driver and a
 * place in the accept queue. Later segments are looked up by stream id and pushed into that
 * driver's inbox. When a driver ends, its callback moves the id from the live map to the ended
 * list. The table sits behind a lock and a shared pointer because that callback can run after the
 * acceptor is gone.
 */
#include "zivara/udp_stream/acceptor.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "zivara/udp_stream/driver.hpp"

namespace wevi_zivara::udp_stream {

namespace {
// A full send buffer loses the answer instead of stalling the receive loop; the controller repeats
// its SYN and so gets another.
void send_answer(udp::socket& s, const Bytes& d, const udp::endpoint& to) {
  (void)::sendto(s.native_handle(), d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                 static_cast<socklen_t>(to.size()));
}
}  // namespace

std::optional<std::pair<std::shared_ptr<HostUdpStreamAcceptor>, AcceptReceiver>> HostUdpStreamAcceptor::create(
    asio::any_io_executor ex, const rt::Clock* clock) {
  auto q = std::make_shared<AcceptQueue>(ex, kAcceptQueueBound);
  // The constructor is private, out of reach of make_shared.
  std::shared_ptr<HostUdpStreamAcceptor> a(new HostUdpStreamAcceptor(q, clock));
  if (RAND_bytes(a->secret_.data(), static_cast<int>(a->secret_.size())) != 1) return std::nullopt;
  return std::pair{std::move(a), AcceptReceiver(std::move(q))};
}

// Wakes a receiver blocked in pop(); streams already queued still come out before it gets none.
HostUdpStreamAcceptor::~HostUdpStreamAcceptor() { queue_->close_sending(); }

Cookie HostUdpStreamAcceptor::compute_syn_cookie(std::uint64_t stream_id, const udp::endpoint& from) const {
  // Room for the longest input, 58 bytes with IPv6; an IPv4 source fills 46.
  std::uint8_t in[32 + 8 + 2 + 16];
  std::size_t n = 0;
  std::memcpy(in, secret_.data(), 32);
  n += 32;
  put_u64(in + n, stream_id);
  n += 8;
  // Low byte first: port 0x1234 goes in as 0x34, 0x12.
  in[n++] = static_cast<std::uint8_t>(from.port());
  in[n++] = static_cast<std::uint8_t>(from.port() >> 8);
  if (from.address().is_v4()) {
    const auto b = from.address().to_v4().to_bytes();
    std::memcpy(in + n, b.data(), b.size());
    n += b.size();
  } else {
    const auto b = from.address().to_v6().to_bytes();
    std::memcpy(in + n, b.data(), b.size());
    n += b.size();
  }
  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  Cookie c{};
  if (EVP_Digest(in, n, md, &md_len, EVP_sha256(), nullptr) == 1) std::memcpy(c.data(), md, c.size());
  return c;
}

void HostUdpStreamAcceptor::StreamTable::forget_old(rt::MonoTime now) {
  // The oldest entry is in front, so both limits trim there: a 1,025th entry pushes out the front
  // one however young, and an entry exactly 60 s old goes too.
  while (!ended.empty() && (ended.size() > kEndedIdsKept || now - ended.front().second >= kEndedIdMemory))
    ended.pop_front();
}

// Runs under the table lock, so a late SYN finds the id either live or ended, never in between.
void HostUdpStreamAcceptor::StreamTable::note_ended(std::uint64_t id, rt::MonoTime now) {
  live.erase(id);
  ended.emplace_back(id, now);
  forget_old(now);
}

bool HostUdpStreamAcceptor::StreamTable::ended_lately(std::uint64_t id, rt::MonoTime now) {
  forget_old(now);
  return std::any_of(ended.begin(), ended.end(), [&](const auto& e) { return e.first == id; });
}

std::size_t HostUdpStreamAcceptor::live_streams() const {
  return table_->with([](auto& t) { return t.live.size(); }).value_or(0);
}

void HostUdpStreamAcceptor::handle_datagram(ByteView d, const udp::endpoint& from,
                                            const std::shared_ptr<udp::socket>& socket) {
  if (!is_stream_datagram(d) || d[2] == kTypeReservedStream) return;
  if (d[2] == kTypeSyn) {
    handle_syn(d, from, socket);
    return;
  }
  const std::uint64_t id = segment_stream_id(d);
  // Copies the inbox sender out, so parsing and pushing run without the table lock.
  auto sender = table_
                    ->with([&](auto& t) -> std::optional<InboxSender> {
                      auto it = t.live.find(id);
                      if (it == t.live.end()) return std::nullopt;
                      return it->second.inbox;
                    })
                    .value_or(std::nullopt);
  if (!sender || segment_direction(d) != kDirController) return;
  auto ev = parse_inbound_segment(d);
  if (!ev) return;
  (void)sender->push({from, std::move(*ev)});
}

void HostUdpStreamAcceptor::handle_syn(ByteView d, const udp::endpoint& from,
                                       const std::shared_ptr<udp::socket>& socket) {
  const std::uint64_t id = segment_stream_id(d);
  if (d.size() < kSynLen || segment_direction(d) != kDirController || id == 0) return;
  const Cookie cookie = compute_syn_cookie(id, from);
  // In a SYN byte 12 is the cookie length; in an answer it is the status. A first SYN without a
  // cookie, or one whose source port has changed since the challenge, gets a challenge here and
  // leaves no state behind.
  if (d[12] != kCookieLen || std::memcmp(d.data() + 16, cookie.data(), kCookieLen) != 0) {
    send_answer(*socket, encode_syn_answer(id, kSynChallenge, cookie), from);
    return;
  }
  enum class Room { repeat, free, full, ended };
  const auto now = clock().now();
  // The order matters: a repeated SYN of a live stream is accepted again even when all 64 places
  // are taken, since the first answer may be lost. A failed lock counts as full.
  const Room room = table_
                        ->with([&](auto& t) {
                          if (t.live.contains(id)) return Room::repeat;
                          if (t.ended_lately(id, now)) return Room::ended;
                          if (t.live.size() >= kMaxLiveStreams) return Room::full;
                          // Ports are ignored, so controllers behind one address share its 8
                          // places and a ninth stream is refused.
                          std::size_t same = 0;
                          for (const auto& [_, slot] : t.live) same += slot.source == from.address();
                          return same >= kMaxStreamsPerAddress ? Room::full : Room::free;
                        })
                        .value_or(Room::full);
  // A stream the host cannot keep, or one that has ended, is refused, not
  // accepted and dropped.
  const bool accept = room == Room::repeat || room == Room::free;
  send_answer(*socket, encode_syn_answer(id, accept ? kSynAccepted : kSynRefused, cookie), from);
  if (room == Room::free) start_stream(id, from, socket);
}

void HostUdpStreamAcceptor::start_stream(std::uint64_t id, const udp::endpoint& from,
                                         const std::shared_ptr<udp::socket>& socket) {
  auto record = StreamIoShared::create();
  auto signal = std::make_shared<WakeSignal>(socket->get_executor());
  auto peer = std::make_shared<rt::Guarded<udp::endpoint>>("UDP stream peer lock", from);
  // The slot must be in the table before the driver is spawned: entered later, it could miss its
  // on_end and hold a place for good.
  auto inbox = std::make_shared<SegmentInbox>(signal);
  (void)table_->with([&](auto& t) { t.live.emplace(id, Slot{InboxSender(inbox), from.address()}); });
  DriverParams p;
  p.stream_id = id;
  p.direction = kDirHost;
  p.connected = false;
  p.socket = socket;
  p.peer = peer;
  p.record = record;
  p.signal = signal;
  p.inbox = inbox;
  p.clock = clock_;
  // Captures the table and the clock, not the acceptor, so a running driver does not keep the
  // acceptor alive. A clock given to create() must outlive each driver.
  p.on_end = [table = table_, id, clk = &clock()] {
    (void)table->with([&](auto& t) { t.note_ended(id, clk->now()); });
  };
  spawn_stream_driver(std::move(p));
  // When nobody takes the stream, its handle goes here and the driver closes it.
  (void)queue_->offer({std::make_shared<UdpReliableStream>(from, record, signal), from});
}

}  // namespace wevi_zivara::udp_stream
