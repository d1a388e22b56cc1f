#include "zivara/udp_fast/mux.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/net_profile/cache.hpp"
#include "zivara/preflight/preflight.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/resolve.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/udp_fast/video_fec.hpp"

namespace wevi_zivara::udp_fast {

namespace {

using namespace std::chrono_literals;
using asio::use_awaitable;
using asio::experimental::as_tuple;

constexpr std::size_t kRecvBuffer = 2048;
constexpr int kBatch = 32;
constexpr auto kActiveWindow = 5s;
constexpr auto kRecentWindow = 2500ms;

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// One non-blocking sendto; the socket's own errno on failure.
std::expected<std::size_t, int> send_now(udp::socket& s, ByteView d, const udp::endpoint& to) {
  const ssize_t n = ::sendto(s.native_handle(), d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             static_cast<const sockaddr*>(to.data()), static_cast<socklen_t>(to.size()));
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

// One non-blocking send of `run` that the kernel cuts into datagrams of `segment` bytes.
std::expected<std::size_t, int> send_segmented_now(udp::socket& s, ByteView run, std::size_t segment,
                                                   const udp::endpoint& to) {
  iovec iov{const_cast<std::uint8_t*>(run.data()), run.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(static_cast<const sockaddr*>(to.data()));
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
  const ssize_t n = ::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

// Whether the kernel segments a send: one that does not know the option ignores the send's
// segment size and sends the whole run as one (fragmented) datagram, with no error.
bool kernel_segments(udp::socket& s) {
  int size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(s.native_handle(), SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

// Errors by which a kernel, a socket or a path says it does not segment.
bool segmenting_unsupported(int e) { return e == EIO || e == EINVAL || e == EOPNOTSUPP || e == ENOPROTOOPT; }

std::shared_ptr<udp::socket> open_bound(asio::any_io_executor ex, const udp::endpoint& at, bool v6_only) {
  auto s = std::make_shared<udp::socket>(ex);
  std::error_code ec;
  rt::open_cloexec(*s, at.protocol(), ec);
  if (ec) return nullptr;
  if (v6_only) {
    s->set_option(asio::ip::v6_only(true), ec);
    s->set_option(asio::socket_base::reuse_address(true), ec);
  }
  s->bind(at, ec);
  if (ec) return nullptr;
  return s;
}

}  // namespace

// ---- active slot ----

void ActiveMuxSlot::set(const std::shared_ptr<HostUdpMux>& mux) {
  (void)slot_.with([&](std::weak_ptr<HostUdpMux>& w) { w = mux; });
}

std::shared_ptr<HostUdpMux> ActiveMuxSlot::get() const {
  auto r = slot_.read([](const std::weak_ptr<HostUdpMux>& w) { return w.lock(); });
  return r ? *r : nullptr;
}

ActiveMuxSlot& process_active_host_udp_mux() {
  static ActiveMuxSlot* const slot = new ActiveMuxSlot();
  return *slot;
}

// ---- environment ----

MuxEnv MuxEnv::process() { return MuxEnv{}.with_defaults(); }

MuxEnv MuxEnv::with_defaults() const {
  MuxEnv e = *this;
  if (!e.clock) e.clock = &rt::system_clock();
  if (!e.profile) e.profile = [] { return net_profile::active_network_profile(); };
  if (!e.preflight) e.preflight = [] { return preflight::execute_udp_preflight(); };
  if (!e.blocking) e.blocking = &rt::default_blocking_pool();
  if (!e.active_slot) e.active_slot = &process_active_host_udp_mux();
  if (!e.resolve_stun) {
    e.resolve_stun = [](std::string server,
                        std::chrono::milliseconds limit) -> asio::awaitable<std::optional<udp::endpoint>> {
      auto lookup = rt::resolve_host_port(std::move(server), limit);  // see try_send_video_frame_with_fec
      auto r = co_await std::move(lookup);
      if (!r) co_return std::nullopt;
      for (const auto& ep : *r) {
        if (ep.address().is_v4()) co_return udp::endpoint(ep.address(), ep.port());
      }
      co_return std::nullopt;
    };
  }
  return e;
}

void tune_udp_socket_buffers(udp::socket& s) {
  std::error_code ec;
  s.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
  s.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
  const int tos = 0x88;
  ::setsockopt(s.native_handle(), IPPROTO_IP, IP_TOS, &tos, sizeof tos);
}

// ---- control channel ----

ControlReceiver::~ControlReceiver() {
  if (ch_) ch_->close();
}

asio::awaitable<std::optional<Bytes>> ControlReceiver::receive() {
  auto [ec, b] = co_await ch_->async_receive(as_tuple(use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(b);
}

void ControlReceiver::close() {
  if (ch_) ch_->close();
}

std::optional<Bytes> ControlReceiver::try_receive() {
  std::optional<Bytes> out;
  ch_->try_receive([&](std::error_code ec, Bytes b) {
    if (!ec) out = std::move(b);
  });
  return out;
}

// ---- session slot and handle ----

void HostUdpSessionSlot::touch(rt::MonoTime now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - created).count();
  last_receive_ns.store(ns < 0 ? 0 : static_cast<std::uint64_t>(ns), std::memory_order_release);
}

std::optional<std::chrono::nanoseconds> HostUdpSessionSlot::silence(rt::MonoTime now) const {
  const std::uint64_t last = last_receive_ns.load(std::memory_order_acquire);
  if (last == kNever) return std::nullopt;
  const auto at = created + std::chrono::nanoseconds(last);
  return now > at ? now - at : std::chrono::nanoseconds(0);
}

std::optional<udp::endpoint> HostUdpSessionSlot::peer_now() const {
  auto r = peer.read([](const std::optional<udp::endpoint>& p) { return p; });
  return r ? *r : std::nullopt;
}

bool HostUdpSessionSlot::alive_with_peer(rt::MonoTime now) const {
  const auto s = silence(now);
  return s && *s < kActiveWindow && peer_now().has_value();
}

HostUdpSessionHandle::~HostUdpSessionHandle() {
  if (mux_ && slot_) mux_->unregister(slot_->cipher->connection_id(), slot_.get());
}

void HostUdpSessionHandle::preconfirm_peer(const udp::endpoint& p) {
  (void)slot_->peer.with([&](std::optional<udp::endpoint>& cur) { cur = p; });
  slot_->touch(mux_->clock().now());
  slot_->confirmed.store(true);
}

bool HostUdpSessionHandle::is_active() const {
  return slot_->confirmed.load() && slot_->alive_with_peer(mux_->clock().now());
}

void HostUdpSessionHandle::update_rtx_bitrate_bps(std::uint32_t bps) {
  (void)slot_->rtx.with([&](UdpRtxSentCache& c) { c.update_rate_from_bitrate(bps); });
}

asio::awaitable<bool> HostUdpSessionHandle::try_send_video_frame_with_fec(std::uint32_t frame_id,
                                                                          std::shared_ptr<const Bytes> shared,
                                                                          std::uint8_t requested) {
  if (!is_active() || !shared) co_return false;
  const ByteView frame = *shared;
  // A frame of more fragments than a frame may have (a raw picture) goes by the WebSocket, and
  // is not kept for retransmission (the cache would refuse it anyway).
  if (frame.empty() || fragment_count_of(frame.size()) > kMaxFragments) co_return false;
  auto dest = slot_->peer_now();
  if (!dest) co_return false;
  const std::uint8_t k = adapt_fec_group_size(frame.size(), requested, mux_->env().profile().fec_enabled);

  const auto now = mux_->clock().now();
  (void)slot_->rtx.with([&](UdpRtxSentCache& c) { c.record_sent_frame(frame_id, shared, now); });

  std::optional<SealedDatagrams> sealed;
  auto cipher = slot_->cipher;
  if (frame.size() >= 6721 && k >= 2) {
    // The awaitable is made in a statement of its own: g++ 12 may destroy
    // by-value arguments of a call inside a co_await expression twice.
    auto sealing = rt::run_blocking(*mux_->env().blocking, [cipher, shared, frame_id, k] {
      return fragment_and_seal_video_frame_with_fec(*cipher, frame_id, *shared, k);
    });
    auto job = co_await std::move(sealing);
    if (job) sealed = std::move(*job);
  } else {
    sealed = fragment_and_seal_video_frame_with_fec(*cipher, frame_id, *shared, k);
  }
  if (!sealed) co_return false;

  auto reread = [&] {
    if (slot_->alive_with_peer(mux_->clock().now())) {
      if (auto p = slot_->peer_now()) dest = p;
    }
  };
  const bool paced = sealed->size() >= 21;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0, end = 0; i < sealed->size(); i = end) {
    if (i > 0 && i % 16 == 0) {
      if (!paced) {
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        reread();
      } else if (std::chrono::steady_clock::now() - start < 5ms) {
        co_await rt::sleep_for(900us);
        reread();
      }
    }
    // The datagrams up to the next pause go in runs of one size (each run's last may be shorter),
    // a run in one send; past the pauses' 5 ms, runs of up to 48 (56 KB at most, below the 64 KiB
    // of one send).
    const std::size_t segment = (*sealed)[i].size();
    const bool pauses_over = paced && std::chrono::steady_clock::now() - start >= 5ms;
    const std::size_t stop = std::min(sealed->size(), pauses_over ? i + 48 : (i / 16 + 1) * 16);
    for (end = i + 1; end < stop && (*sealed)[end - 1].size() == segment && (*sealed)[end].size() <= segment;) ++end;
    auto r = co_await mux_->send_datagram_run(sealed->run(i, end), segment, *dest);
    if (!r) co_return false;
  }
  co_return true;
}

// ---- multiplexer ----

HostUdpMux::HostUdpMux(asio::any_io_executor ex, MuxEnv env) : ex_(asio::make_strand(ex)), env_(env.with_defaults()) {
  discovery_lock_ = std::make_shared<asio::experimental::concurrent_channel<void(std::error_code, bool)>>(ex_, 1);
  discovery_lock_->try_send(std::error_code{}, true);
}

HostUdpMux::~HostUdpMux() = default;

std::shared_ptr<HostUdpMux> HostUdpMux::bind_matching_with_streams(asio::any_io_executor ex, const asio::ip::address& a,
                                                                   std::uint16_t port, MuxEnv env) {
  std::shared_ptr<HostUdpMux> mux(new HostUdpMux(ex, std::move(env)));
  auto s = open_bound(mux->ex_, {a, port}, false);
  if (!s) s = open_bound(mux->ex_, {a, 0}, false);
  if (!s) return nullptr;
  tune_udp_socket_buffers(*s);
  std::error_code ec;
  const auto local = s->local_endpoint(ec);
  if (ec) return nullptr;
  s->non_blocking(true, ec);
  if (ec) return nullptr;
  mux->primary_ = s;
  mux->local_port_ = local.port();
  if (a.is_v4() && a.to_v4().is_unspecified()) {
    if (auto v6 = open_bound(mux->ex_, {asio::ip::address_v6::any(), mux->local_port_}, true)) {
      tune_udp_socket_buffers(*v6);
      v6->non_blocking(true, ec);
      if (!ec) mux->v6_ = v6;
    }
  }
  mux->spawn_rx_loop_on_socket(mux->primary_);
  if (mux->v6_) mux->spawn_rx_loop_on_socket(mux->v6_);
  if (!a.is_loopback()) {
    mux->env_.active_slot->set(mux);
    asio::co_spawn(mux->ex_, mux->wan_refresh_loop(mux), asio::detached);
  }
  return mux;
}

std::size_t HostUdpMux::session_count() const {
  auto r = const_cast<HostUdpMux*>(this)->sessions_.with([](auto& m) { return m.size(); });
  return r ? *r : 0;
}

std::expected<std::pair<HostUdpSessionHandle, ControlReceiver>, std::string> HostUdpMux::register_session(
    const Key32& key) {
  auto cipher = WrpUdpCipher::create(key);
  if (!cipher) return std::unexpected(cipher.error());
  auto ch = std::make_shared<ControlChannel>(ex_, kControlChannelBound);
  auto slot = std::make_shared<HostUdpSessionSlot>(*cipher, ch, clock().now());
  const std::uint64_t id = (*cipher)->connection_id();
  (void)sessions_.with([&](auto& table) {
    if (table.size() > 127) std::erase_if(table, [](const auto& kv) { return kv.second->control.expired(); });
    table[id] = slot;
  });
  if (relay_ && !stopped_) asio::co_spawn(ex_, session_bind_loop(slot, id), asio::detached);
  return std::pair{HostUdpSessionHandle(shared_from_this(), slot), ControlReceiver(ch)};
}

void HostUdpMux::unregister(std::uint64_t id, const HostUdpSessionSlot* slot) {
  // Only its own entry: a later session under the same id (a relay session's
  // next key) may have replaced it.
  (void)sessions_.with([&](auto& table) {
    if (auto it = table.find(id); it != table.end() && it->second.get() == slot) table.erase(it);
  });
}

void HostUdpMux::spawn_rx_loop_on_socket(std::shared_ptr<udp::socket> socket) {
  asio::co_spawn(ex_, rx_loop(std::move(socket)), asio::detached);
}

void HostUdpMux::track_task_timer(const std::shared_ptr<asio::steady_timer>& t) {
  std::lock_guard lock(timers_mutex_);
  std::erase_if(timers_, [](const auto& w) { return w.expired(); });
  timers_.push_back(t);
}

asio::awaitable<bool> HostUdpMux::sleep_unless_stopped(std::chrono::steady_clock::duration d) {
  if (stopped_) co_return false;
  auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, d);
  track_task_timer(t);
  if (stopped_) co_return false;
  co_await t->async_wait(as_tuple(use_awaitable));
  co_return !stopped_;
}

void HostUdpMux::stop() {
  if (stopped_.exchange(true)) return;
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(timers_mutex_);
    for (auto& w : timers_)
      if (auto t = w.lock()) timers.push_back(std::move(t));
    timers_.clear();
  }
  // Sockets and timers are touched only on the multiplexer's strand, where
  // the loops wait on them.
  asio::dispatch(ex_, [self = shared_from_this(), timers = std::move(timers)] {
    for (auto& t : timers) t->cancel();
    std::error_code ec;
    for (auto* s : {&self->primary_, &self->v6_}) {
      if (*s) (*s)->close(ec);
    }
    (void)self->sessions_.with([](auto& table) { table.clear(); });
  });
}

asio::awaitable<rt::IoResult<std::size_t>> HostUdpMux::send_datagram(ByteView d, udp::endpoint to) {
  auto& socket = (to.address().is_v6() && v6_) ? v6_ : primary_;
  while (true) {
    if (stopped_) co_return rt::io_fail(rt::IoErrorKind::broken_pipe, "UDP multiplexer stopped");
    auto r = send_now(*socket, d, to);
    if (r) {
      if (meter_) meter_->bytes_out.fetch_add(*r, std::memory_order_relaxed);
      co_return *r;
    }
    if (!would_block(r.error())) co_return rt::io_fail(std::error_code(r.error(), std::system_category()));
    // Full socket: wait for room on the strand, where the socket lives.
    co_await asio::dispatch(asio::bind_executor(ex_, use_awaitable));
    if (stopped_) continue;
    auto [ec] = co_await socket->async_wait(udp::socket::wait_write, as_tuple(use_awaitable));
    if (ec && !stopped_) co_return rt::io_fail(ec);
  }
}

asio::awaitable<rt::IoResult<std::size_t>> HostUdpMux::send_datagram_run(ByteView run, std::size_t segment,
                                                                         udp::endpoint to) {
  auto& socket = (to.address().is_v6() && v6_) ? v6_ : primary_;
  if (!segmenting_probed_.exchange(true) && !kernel_segments(*socket)) segmenting_refused_ = true;
  while (run.size() > segment && !segmenting_refused_) {
    if (stopped_) co_return rt::io_fail(rt::IoErrorKind::broken_pipe, "UDP multiplexer stopped");
    auto r = send_segmented_now(*socket, run, segment, to);
    if (r) {
      if (meter_) meter_->bytes_out.fetch_add(*r, std::memory_order_relaxed);
      co_return *r;
    }
    if (segmenting_unsupported(r.error())) {
      segmenting_refused_ = true;
      break;
    }
    if (!would_block(r.error())) co_return rt::io_fail(std::error_code(r.error(), std::system_category()));
    co_await asio::dispatch(asio::bind_executor(ex_, use_awaitable));
    if (stopped_) continue;
    auto [ec] = co_await socket->async_wait(udp::socket::wait_write, as_tuple(use_awaitable));
    if (ec && !stopped_) co_return rt::io_fail(ec);
  }
  std::size_t sent = 0;
  for (std::size_t at = 0; at < run.size(); at += segment) {
    auto r = co_await send_datagram(run.subspan(at, std::min(segment, run.size() - at)), to);
    if (!r) co_return r;
    sent += *r;
  }
  co_return sent;
}

void HostUdpMux::send_or_wait(const std::shared_ptr<udp::socket>& socket, ByteView d, const udp::endpoint& to) {
  auto r = send_now(*socket, d, to);
  if (r) {
    if (meter_) meter_->bytes_out.fetch_add(*r, std::memory_order_relaxed);
    return;
  }
  if (!would_block(r.error()) || stopped_) return;
  // A full socket is rare: that one datagram waits for room in a task of its own.
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), socket, copy = Bytes(d.begin(), d.end()), to]() -> asio::awaitable<void> {
        auto [ec] = co_await socket->async_wait(udp::socket::wait_write, as_tuple(use_awaitable));
        if (ec || self->stopped_) co_return;
        auto sent = send_now(*socket, copy, to);
        if (sent && self->meter_) self->meter_->bytes_out.fetch_add(*sent, std::memory_order_relaxed);
      },
      asio::detached);
}

asio::awaitable<void> HostUdpMux::rx_loop(std::shared_ptr<udp::socket> s) {
  auto self = shared_from_this();
  std::array<std::uint8_t, kRecvBuffer> buf;
  while (!stopped_) {
    auto [ec] = co_await s->async_wait(udp::socket::wait_read, as_tuple(use_awaitable));
    if (stopped_ || !s->is_open()) break;
    if (ec) {
      co_await rt::sleep_for(20ms);
      continue;
    }
    for (int n = 0; n < kBatch && !stopped_; ++n) {
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      const ssize_t r =
          ::recvfrom(s->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
      if (r < 0) {
        const int e = errno;
        if (would_block(e)) break;
        if (e == ECONNRESET || e == ECONNREFUSED) continue;
        co_await rt::sleep_for(20ms);
        break;
      }
      udp::endpoint from;
      std::memcpy(from.data(), &ss, sl);
      from.resize(sl);
      handle_datagram(std::span(buf.data(), static_cast<std::size_t>(r)), from, s);
    }
  }
}

void HostUdpMux::handle_datagram(std::span<std::uint8_t> d, const udp::endpoint& from,
                                 const std::shared_ptr<udp::socket>& socket) {
  const std::size_t len = d.size();
  if (len >= 20 && d[0] == 0x01 && d[1] == 0x01) {
    handle_stun_response(d);
    return;
  }
  if (len < 16 || d[0] != kMagic[0] || d[1] != kMagic[1]) return;
  const std::uint8_t type = d[2];
  if (type >= kTypeStreamFirst && type <= kTypePunch) {
    if (env_.stream_datagram && !relay_) env_.stream_datagram(d, from, socket);
    return;
  }
  if (len < kSealOverhead || type == kTypeReserved) return;
  const std::uint64_t id = get_u64(d.data() + 4);
  auto found = sessions_.with([&](auto& table) -> std::shared_ptr<HostUdpSessionSlot> {
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
  });
  if (!found || !*found) return;
  std::shared_ptr<HostUdpSessionSlot> slot = *found;
  auto opened = slot->cipher->open_datagram_in_place_detailed(kChannelController, d);
  if (!opened) return;
  if (meter_) meter_->bytes_in.fetch_add(len, std::memory_order_relaxed);

  const auto now = clock().now();
  const auto silence = slot->silence(now);
  const bool recent = silence && *silence < kRecentWindow;
  const auto peer = slot->peer_now();
  if (opened->fresh) {
    slot->touch(now);
    if (peer != from) (void)slot->peer.with([&](std::optional<udp::endpoint>& p) { p = from; });
  } else if (peer == from) {
    slot->touch(now);
  }

  const ByteView payload(opened->plaintext.data(), opened->plaintext.size());
  switch (opened->type) {
    case kTypeNack: {
      slot->confirmed.store(true);
      auto nack = decode_video_nack_payload(payload);
      if (!nack) break;
      // Sealed under the retransmission lock, sent after it is released.
      std::array<std::array<std::uint8_t, kSealOverhead + kFragmentRecordHeader + kFragmentBytes>, kMaxNackIndices> out;
      std::array<std::size_t, kMaxNackIndices> lens{};
      std::size_t count = 0;
      (void)slot->rtx.with([&](UdpRtxSentCache& cache) {
        std::array<std::uint8_t, kFragmentRecordHeader + kFragmentBytes> rec;
        for (std::uint16_t idx : nack->indices) {
          auto n = cache.fetch_for_rtx(nack->frame_id, idx, now, rec);
          if (!n) continue;
          auto sealed = slot->cipher->seal_into(kTypeVideoRtx, kChannelHost, ByteView(rec.data(), *n), out[count]);
          if (sealed) lens[count++] = *sealed;
        }
      });
      for (std::size_t i = 0; i < count; ++i) send_or_wait(socket, ByteView(out[i].data(), lens[i]), from);
      break;
    }
    case kTypeControl: {
      slot->confirmed.store(true);
      if (auto ch = slot->control.lock()) ch->try_send(std::error_code{}, Bytes(payload.begin(), payload.end()));
      break;
    }
    case kTypePing: {
      if (payload.size() >= 9 && payload[8] == 0) {
        if (opened->fresh && !recent) slot->confirmed.store(false);
      } else {
        slot->confirmed.store(true);
      }
      std::array<std::uint8_t, kRecvBuffer> echo;
      auto n = slot->cipher->seal_into(kTypeEcho, kChannelHost, payload, echo);
      if (n) send_or_wait(socket, ByteView(echo.data(), *n), from);
      break;
    }
    default:
      break;
  }
}

}  // namespace wevi_zivara::udp_fast
