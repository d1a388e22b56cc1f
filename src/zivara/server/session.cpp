#include "zivara/server/session.hpp"

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/request/request.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/server/auth.hpp"
#include "zivara/server/clipboard_watch.hpp"
#include "zivara/server/dispatch.hpp"
#include "zivara/server/lanes.hpp"
#include "zivara/server/packet_router.hpp"
#include "zivara/server/sender.hpp"
#include "zivara/server/strand.hpp"
#include "zivara/server/terminal_events.hpp"
#include "zivara/server/tunnel_link.hpp"
#include "zivara/server/video_pump.hpp"
#include "zivara/udp_fast/mux.hpp"
#include "zivara/udp_fast/relay_bind.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/recv_buffer.hpp"

namespace wevi_zivara::server {

namespace {

using namespace std::chrono_literals;
using wevi_proto::WrpRpcMessage;

std::atomic<std::uint64_t> g_next_session_id{1};

constexpr std::size_t kReadChunk = 32'768;
constexpr auto kPassInterval = 80ms;
constexpr auto kSenderDrainLimit = 3s;
// Well below the controller's 5.5 s silence limit.
constexpr auto kBusyHeartbeat = 2s;

// Reports the end of an announced session once, whatever the exit: its
// terminals are detached first, then the backend is told.
struct ActiveControllerDisconnectGuard {
  std::string session_id;
  HostBackendHandle backend;
  bool active = false;
  ~ActiveControllerDisconnectGuard() {
    if (!active || !backend) return;
    if (auto* m = backend->pty_manager()) m->on_connection_disconnected(session_id);
    backend->on_controller_disconnected(session_id);
  }
};

struct Chunk {
  rt::IoResult<std::vector<std::uint8_t>> bytes;  // empty: end of stream
};

// Reads while the loop lets it: one chunk at a time, so the loop decides what
// is buffered (pre-authentication size limit, full control queue).
struct ReaderState {
  explicit ReaderState(asio::any_io_executor ex, std::shared_ptr<Wake> loop)
      : inbound(std::move(loop)), gate(std::make_shared<Wake>(ex)) {}
  MsgQueue<Chunk> inbound;
  std::shared_ptr<Wake> gate;
  // Set when the loop ends (teardown or destruction): the reader no longer
  // touches the loop.
  std::atomic<bool> stop{false};
};

// While a request holds the loop: when the next unsolicited Pong is due.
// The loop and the ticker share it on the session's strand.
struct BusyBeat {
  std::optional<std::chrono::steady_clock::time_point> next_pong;
};

// Wakes the loop every pass interval, so the clock-driven checks run
// without a timer started on every pass, and queues the busy loop's Pongs
// (no timer per request either); ends once the loop is done.
asio::awaitable<void> run_pass_ticker(std::shared_ptr<Wake> wake, std::shared_ptr<std::atomic<bool>> done,
                                      std::shared_ptr<BusyBeat> busy, std::shared_ptr<SenderLink> link) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done->load()) {
    timer.expires_after(kPassInterval);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (busy->next_pong && std::chrono::steady_clock::now() >= *busy->next_pong) {
      *busy->next_pong += kBusyHeartbeat;
      link->queue(CtrlPong{{'k', 'p'}});
    }
    wake->notify();
  }
}

// Wakes the loop for every frame the backend publishes, so a new picture is
// sent at once instead of being polled for; ends when `wakeup` is closed.
asio::awaitable<void> forward_frame_signal(rt::WatchCore& frames, std::shared_ptr<rt::WatchCore::Wakeup> wakeup,
                                           std::shared_ptr<Wake> wake) {
  std::uint64_t seen = frames.version();
  while (co_await frames.changed(seen, wakeup)) wake->notify();
}

using UdpInputQueue = MsgQueue<udp_fast::Bytes>;

// Moves the control packets of the session's fast path into the loop's
// queue (which wakes it); ends when the receiver is closed. A full queue
// drops the packet like a lost datagram.
asio::awaitable<void> forward_udp_input(std::shared_ptr<udp_fast::ControlReceiver> rx,
                                        std::shared_ptr<UdpInputQueue> queue) {
  while (auto p = co_await rx->receive()) {
    if (!queue->push(std::move(*p)) && queue->closed()) break;
  }
}

struct DecisionSlot {
  std::mutex mutex;
  std::string request_id;
  std::optional<std::optional<ApprovalAnswer>> result;
};

asio::awaitable<void> wait_decision(ApprovalDecisionReceiver rx, std::shared_ptr<DecisionSlot> slot,
                                    std::shared_ptr<Wake> wake) {
  auto d = co_await rx.wait();
  {
    std::lock_guard lock(slot->mutex);
    slot->result = d;
  }
  wake->notify();
}

class SessionLoop {
 public:
  SessionLoop(asio::any_io_executor ex, ws::WsStream stream, SessionInputs in)
      : ex_(ex),
        in_(std::move(in)),
        stream_(std::make_shared<ws::WsStream>(std::move(stream))),
        wake_(std::make_shared<Wake>(ex)),
        link_(std::make_shared<SenderLink>(ex, wake_)),
        reader_(std::make_shared<ReaderState>(ex, wake_)),
        decision_(std::make_shared<DecisionSlot>()),
        udp_in_(std::make_shared<UdpInputQueue>(wake_, udp_fast::kControlChannelBound)) {
    s_.session_id = next_wrp_session_id();
    s_.backend = in_.backend;
    s_.guard = in_.guard;
    s_.limits = in_.limits;
    s_.clock = in_.clock;
    if (in_.peer) s_.peer_ip = in_.peer->address();
    s_.link_lan = in_.link_lan;
    s_.link_relayed = in_.link_relayed;
    s_.self_hosted_relay = in_.self_hosted_relay;
    s_.udp_peer_preconfirmed = in_.udp_peer.has_value();
    disconnect_.session_id = s_.session_id;
    disconnect_.backend = in_.backend;
    s_.video = VideoState(s_.link_relayed, clock().now());
    s_.arms.last_clipboard_poll_at = clock().now();
    s_.arms.replies = std::make_shared<RepliesQueue>(wake_);
    s_.arms.commit_slots = std::make_shared<WorkerSlots>(ex, kMaxCommitWorkers);
    s_.arms.readiness_slots = std::make_shared<WorkerSlots>(ex, kMaxReadinessWorkers);
    s_.arms.terminal_events = std::make_shared<TerminalEventQueue>(wake_, link_);
    link_->write_stall_limit = in_.write_stall_limit;
    link_->clock = in_.clock;
    pump_ = std::make_unique<VideoPump>(s_, link_, wake_);
  }
  // However the loop ends (an arm's exception skips the teardown), its reader
  // and ticker never touch it again.
  ~SessionLoop() {
    reader_->stop = true;
    ticker_done_->store(true);
    frame_wakeup_->close();
  }
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  asio::awaitable<rt::IoResult<void>> run();

 private:
  enum class Step { go_on, end, fail };

  // Reads the stream and runs the pass for what it read itself (no hand-off
  // to the loop task); touches the loop only while `rs->stop` is false.
  asio::awaitable<void> read_and_pass(std::shared_ptr<ws::WsStream> stream, std::shared_ptr<ReaderState> rs);
  // One pass over every source: the loop after a wake, the reader after a read.
  asio::awaitable<Step> pass();
  // Runs passes unless one runs already (suspended in a request), which then
  // runs once more; a pass that ends the session sets `ending_` and wakes the loop.
  // `by_loop`: the loop runs it and sets its own wait after it; a pass run by
  // the reader wakes the loop when the pump's next picture is due before the
  // loop's wait would end.
  asio::awaitable<void> exclusive_pass(bool by_loop);

  const rt::Clock& clock() const { return *in_.clock; }
  // Without waking the sender: the pass writes at its end, or wakes the
  // sender before it waits in a request (`hand_queued_to_sender`).
  bool queue(ServerCtrlOutbound item) {
    unwoken_ = true;
    return link_->queue(std::move(item), false);
  }
  void hand_queued_to_sender() {
    if (std::exchange(unwoken_, false)) link_->sender_wake->notify();
  }
  void queue_close() {
    queue(CtrlClose{});
    closing_ = true;
  }
  void queue_message(const WrpRpcMessage& m, std::optional<std::uint64_t> req_id) {
    queue(CtrlJson{wevi_proto::serialize_rpc_reply(m, req_id)});
  }
  void queue_outcome(const RpcOutcome& o, std::optional<std::uint64_t> req_id) {
    for (const auto& m : o.replies) queue_message(m, req_id);
    if (o.close_after) queue_close();
  }

  void attach(std::vector<WrpRpcMessage>& replies);
  void attach_udp(std::vector<WrpRpcMessage>& replies);
  asio::awaitable<Step> handle_frames();
  // `text` lies in the receive buffer, which no pass touches until this one ends.
  asio::awaitable<Step> handle_request(std::string_view text);
  Step handle_binary(std::span<const std::uint8_t> data);
  // The popped frame's payload, writable where it lies (buffer or reassembly state).
  std::span<std::uint8_t> writable_payload(const ws::WsFrameView& v);
  // Takes bytes the reader brought into the receive buffer, in the order read.
  void take_bytes(std::span<const std::uint8_t> bytes);
  Step checks_before_frames();
  // The peer's end (end of stream, a read error, the sender's end after a
  // failed write): the records already received are handled in order, then
  // the session ends.
  asio::awaitable<Step> last_frames();
  // The host's user revoked this session's controller since its hello.
  bool revoked() {
    return s_.controller_pubkey_hex &&
           s_.backend->controller_revoked_since(*s_.controller_pubkey_hex, s_.revocations_at_hello);
  }
  void arm_decision_wait();
  Step approval_checks();
  void teardown_common();

  asio::any_io_executor ex_;
  SessionInputs in_;
  std::shared_ptr<ws::WsStream> stream_;
  std::shared_ptr<Wake> wake_;
  std::shared_ptr<SenderLink> link_;
  std::shared_ptr<ReaderState> reader_;
  std::shared_ptr<DecisionSlot> decision_;
  std::shared_ptr<UdpInputQueue> udp_in_;
  std::shared_ptr<udp_fast::ControlReceiver> udp_rx_;
  std::shared_ptr<std::atomic<bool>> ticker_done_ = std::make_shared<std::atomic<bool>>(false);
  // Set when the session's unauthenticated place went to a newcomer.
  std::shared_ptr<std::atomic<bool>> gave_way_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<rt::WatchCore::Wakeup> frame_wakeup_ = std::make_shared<rt::WatchCore::Wakeup>(ex_);
  std::shared_ptr<BusyBeat> busy_ = std::make_shared<BusyBeat>();
  ActiveControllerDisconnectGuard disconnect_;
  HostSession s_;
  std::unique_ptr<VideoPump> pump_;              // after s_: it works on the session record
  std::optional<e2ee::HostKeyShare> key_share_;  // made at the start, used by the key exchange
  std::optional<e2ee::WrpE2eeHalfCipher> recv_;
  ws::RecvBuffer rx_;
  ws::WsFragmentState frag_;
  std::optional<rt::MonoTime> pre_auth_since_;
  rt::MonoTime started_{};
  bool hello_seen_ = false;         // a request came before authentication
  bool awaiting_decision_ = false;  // as last told to the place
  bool closing_ = false;
  bool reader_parked_ = false;
  bool unwoken_ = false;  // queued by the loop, the sender not woken yet
  bool in_pass_ = false;
  bool pass_again_ = false;
  bool sign_ahead_ = false;     // the key exchange is done: the host's signature is due
  std::optional<Step> ending_;  // how a pass ended the session
  std::exception_ptr pass_error_;
  std::uint64_t kick_epoch_ = 0;
  std::uint64_t topology_epoch_ = 0;
  std::optional<rt::IoError> failure_;
};

void SessionLoop::attach(std::vector<WrpRpcMessage>& replies) {
  disconnect_.active = true;
  in_.pre_auth_slot.reset();
  if (auto* m = s_.backend->pty_manager()) m->register_connection_listener(s_.session_id, s_.arms.terminal_events);
  s_.arms.tunnels = make_session_tunnels(ex_, s_, link_);
  std::string peer_label;
  if (s_.peer_ip) {
    peer_label = s_.peer_ip->to_string();
  } else {
    peer_label = s_.self_hosted_relay ? "self-hosted-relay" : "cloud-relay";
  }
  s_.backend->on_controller_connected(s_.session_id, s_.client_name, s_.client_platform, peer_label, s_.link_relayed);
  attach_udp(replies);
  if (in_.relay_url && s_.transcript) spawn_media_lanes(ex_, *in_.relay_url, in_.relay_caps, *s_.transcript, link_);
}

void SessionLoop::attach_udp(std::vector<WrpRpcMessage>& replies) {
  const auto& mux = in_.udp_mux;
  if (!mux || mux->stopped()) return;
  const auto profile = mux->env().profile();
  udp_fast::UdpSessionKey key;
  std::uint16_t port = 0;
  if (const auto& relay = mux->relay()) {
    if (!profile.enable_relay_udp) return;
    key = udp_fast::generate_relay_udp_session_key(relay->session);
    port = relay->port;
  } else {
    if (!(s_.link_lan ? profile.enable_wrp_udp_lan : profile.enable_wrp_udp_wan)) return;
    key = udp_fast::generate_udp_session_key();
    port = mux->local_port();
  }
  auto reg = mux->register_session(key.key);
  if (!reg) return;
  auto handle = std::make_shared<udp_fast::HostUdpSessionHandle>(std::move(reg->first));
  if (in_.udp_peer) handle->preconfirm_peer(*in_.udp_peer);
  if (udp_rx_) udp_rx_->close();
  udp_rx_ = std::make_shared<udp_fast::ControlReceiver>(std::move(reg->second));
  asio::co_spawn(ex_, forward_udp_input(udp_rx_, udp_in_), asio::detached);
  queue(CtrlSetFastPath{std::move(handle)});
  for (auto& m : replies) {
    const auto* w = m.get<wevi_proto::event::Welcome>();
    if (!w) continue;
    auto with_udp = *w;
    with_udp.udp_port = port;
    with_udp.udp_key_hex = key.key_hex;
    m = WrpRpcMessage(std::move(with_udp));
  }
}

SessionLoop::Step SessionLoop::handle_binary(std::span<const std::uint8_t> data) {
  if (!s_.e2ee_ready() && !s_.authenticated && data.size() == 34 && data[0] == 0x7E && data[1] == 0x01) {
    auto share = std::exchange(key_share_, std::nullopt);
    auto r = share ? e2ee::accept_client_e2ee_init(data, std::move(*share)) : e2ee::accept_client_e2ee_init(data);
    if (!r) {
      queue_close();
      return Step::go_on;
    }
    // A place given up meanwhile ends the session.
    if (in_.pre_auth_slot && !in_.pre_auth_slot.held()) {
      queue_close();
      return Step::go_on;
    }
    s_.transcript = r->transcript;
    recv_.emplace(std::move(r->recv));
    queue(CtrlHandshakeAccept{std::move(r->send), r->accept_frame});
    sign_ahead_ = true;
    return Step::go_on;
  }
  // Clear traffic other than the key exchange is refused.
  queue_close();
  return Step::go_on;
}

asio::awaitable<SessionLoop::Step> SessionLoop::handle_request(std::string_view text) {
  std::optional<std::uint64_t> req_id;
  auto parsed = wevi_proto::WrpRpcRequest::deserialize_json(text, &req_id);
  const bool was_authenticated = s_.authenticated;
  if (!was_authenticated) hello_seen_ = true;
  const auto target_before = s_.video.stream_target_id;
  // The loop reads nothing while a request waits for its blocking job (the digest of a
  // file of several GiB takes longer than the controller's silence limit): the ticker
  // sends unsolicited Pongs meanwhile, so the controller knows the session is alive.
  // The heartbeat ends with the request however the request ends (a failure too).
  struct BeatScope {
    BusyBeat& beat;
    ~BeatScope() { beat.next_pong.reset(); }
  } beat{*busy_};
  busy_->next_pong = std::chrono::steady_clock::now() + kBusyHeartbeat;
  hand_queued_to_sender();  // earlier replies must not wait for this request
  auto outcome = co_await handle_rpc_request(req_id, parsed, s_);
  if (outcome.resubscribed || s_.video.stream_target_id != target_before)
    pump_->reset_subscription(outcome.resubscribed);
  if (!was_authenticated && s_.authenticated) attach(outcome.replies);
  queue_outcome(outcome, req_id);
  co_return Step::go_on;
}

std::span<std::uint8_t> SessionLoop::writable_payload(const ws::WsFrameView& v) {
  if (!frag_.message.empty() && v.payload.data() == frag_.message.data()) return frag_.message;
  const auto d = rx_.writable_data();
  return d.subspan(static_cast<std::size_t>(v.payload.data() - d.data()), v.payload.size());
}

asio::awaitable<SessionLoop::Step> SessionLoop::handle_frames() {
  for (;;) {
    rx_.consume(std::exchange(frag_.held, 0));
    // Before authentication a frame or message over the bound, counted over all its
    // fragments, is a framing error that ends the session before its payload is read.
    frag_.message_limit = s_.authenticated ? ws::kMaxWsPayload : kMaxPreAuthMessage;
    auto popped = ws::try_pop_ws_view(rx_, frag_);
    if (!popped) {
      failure_ = popped.error();
      co_return Step::fail;
    }
    if (!*popped) co_return closing_ ? Step::end : Step::go_on;
    const ws::WsFrameView frame = **popped;
    if (frame.opcode == ws::opcode::binary) {
      // Records are opened where they lie: no copy of the frame or its plaintext.
      if (recv_) {
        auto opened = recv_->open_in_place(writable_payload(frame));
        if (!opened) {
          queue_close();
        } else if (opened->kind == e2ee::kRecordKindJson) {
          const std::string_view text(reinterpret_cast<const char*>(opened->plaintext.data()),
                                      opened->plaintext.size());
          if (!wevi_proto::unicode::is_valid_utf8(text)) {
            queue_close();
          } else {
            co_await handle_request(text);
          }
        } else if (opened->kind == e2ee::kRecordKindPacket) {
          route_packet(opened->plaintext, s_, *pump_, *link_);
          unwoken_ = true;  // an acknowledgement may be queued
        } else {
          queue_close();
        }
      } else {
        handle_binary(frame.payload);
      }
    } else if (frame.opcode == ws::opcode::ping) {
      queue(CtrlPong{std::vector<std::uint8_t>(frame.payload.begin(), frame.payload.end())});
    } else if (frame.opcode != ws::opcode::pong) {
      queue_close();  // text, or Close
    }
    if (closing_) co_return Step::end;
  }
}

SessionLoop::Step SessionLoop::checks_before_frames() {
  const auto now = clock().now();
  if (!s_.authenticated && pre_auth_since_) {
    auto& b = *s_.backend;
    const bool long_limit = s_.pending_auth || b.allows_manual_approval() || b.has_credential_auth();
    const auto limit = long_limit ? kPreAuthLimitWithCredentials : kPreAuthLimit;
    if (now - *pre_auth_since_ > limit) {
      s_.release_pending_auth();
      queue_close();
      return Step::end;
    }
  }
  if (!pre_auth_since_ && !s_.authenticated && now - started_ > kUnpairedRelayIdleLimit) {
    queue_close();
    return Step::end;
  }
  // No request since the upgrade (silent, or silent after its key exchange)
  // for too long; or its unauthenticated place went to a newcomer.
  if (!s_.authenticated && ((!in_.link_relayed && !hello_seen_ && now - started_ > kSilentAfterUpgradeLimit) ||
                            gave_way_->load(std::memory_order_acquire))) {
    s_.release_pending_auth();
    queue_close();
    return Step::end;
  }
  if (in_.stop_signal && in_.stop_signal->borrow()) {
    s_.release_pending_auth();
    queue_close();
    return Step::end;
  }
  if (s_.backend->session_kick_epoch() != kick_epoch_ || revoked()) {
    s_.release_pending_auth();
    if (s_.authenticated) {
      auto [code, message] = s_.backend->session_kick_message();
      queue(CtrlJson{wevi_proto::serialize_rpc_reply(wevi_proto::event::SessionKicked{code, message}, std::nullopt)});
    }
    queue_close();
    return Step::end;
  }
  if (s_.pending_welcome) {
    std::vector<WrpRpcMessage> replies;
    replies.push_back(std::move(*s_.pending_welcome));
    s_.pending_welcome.reset();
    attach(replies);
    for (const auto& m : replies) queue_message(m, std::nullopt);
  }
  while (auto d = s_.arms.replies->try_pop())
    for (const auto& m : d->messages) queue_message(m, d->req_id);
  while (auto e = s_.arms.terminal_events->try_pop()) {
    if (auto* x = std::get_if<pty::PtyExited>(&*e)) s_.arms.terminals.erase(x->term_num);
    if (!queue(terminal_event_item(std::move(*e)))) return Step::end;
  }
  return Step::go_on;
}

void SessionLoop::arm_decision_wait() {
  if (!s_.pending_auth || !s_.pending_auth->decision) return;
  {
    std::lock_guard lock(decision_->mutex);
    decision_->request_id = s_.pending_auth->request_id;
    decision_->result.reset();
  }
  // The waiter ends with the answer, or when the backend drops the request
  // (expiry, or the withdrawal every released pending login makes).
  asio::co_spawn(ex_, wait_decision(std::move(*s_.pending_auth->decision), decision_, wake_), asio::detached);
  s_.pending_auth->decision.reset();
}

SessionLoop::Step SessionLoop::approval_checks() {
  if (!s_.pending_auth) return Step::go_on;
  arm_decision_wait();
  std::optional<std::optional<ApprovalAnswer>> answer;
  if (s_.pending_auth->has_approval) {
    std::lock_guard lock(decision_->mutex);
    if (decision_->request_id == s_.pending_auth->request_id && decision_->result) answer = decision_->result;
  }
  if (answer) {
    auto o = finish_manual_approval(s_, *answer);
    queue_outcome(o, std::nullopt);
    if (o.close_after) return Step::end;
    return Step::go_on;
  }
  if (clock().now() >= s_.pending_auth->deadline) {
    queue_outcome(expire_pending_auth(s_), std::nullopt);
    return Step::end;
  }
  return Step::go_on;
}

asio::awaitable<void> SessionLoop::read_and_pass(std::shared_ptr<ws::WsStream> stream,
                                                 std::shared_ptr<ReaderState> rs) {
  std::vector<std::uint8_t> buf(kReadChunk);
  while (!rs->stop.load()) {
    auto r = co_await stream->read_some(asio::buffer(buf));
    if (rs->stop.load()) break;
    const bool last = !r || *r == 0;
    if (!last && !in_pass_ && !ending_ && rs->inbound.size() == 0) {
      // Between passes nothing looks into the receive buffer and no earlier
      // chunk waits: the bytes go there at once, without a copy of their own.
      take_bytes({buf.data(), *r});
    } else {
      Chunk chunk;
      if (!r) {
        chunk.bytes = std::unexpected(r.error());
      } else if (*r > 0) {
        chunk.bytes = std::vector<std::uint8_t>(buf.begin(), buf.begin() + *r);
      }
      if (!rs->inbound.push(std::move(chunk), false)) break;
    }
    co_await exclusive_pass(false);
    if (last) break;
    // The pass usually opened the gate already: read on without a hand-off.
    if (!rs->gate->try_take()) co_await rs->gate->wait();
  }
}

void SessionLoop::take_bytes(std::span<const std::uint8_t> bytes) {
  if (!s_.authenticated && !pre_auth_since_) pre_auth_since_ = clock().now();
  if (in_.paired_notify) {
    in_.paired_notify->send(true);
    in_.paired_notify.reset();
  }
  rx_.append(bytes);
  if (link_->control_bytes.load() > kMaxQueuedControlBytes) {
    reader_parked_ = true;
  } else {
    reader_->gate->notify();
  }
}

asio::awaitable<void> SessionLoop::exclusive_pass(bool by_loop) {
  if (in_pass_ || ending_) {
    pass_again_ = true;
    co_return;
  }
  in_pass_ = true;
  link_->set_loop_busy(true);
  Step step = Step::go_on;
  try {
    do {
      pass_again_ = false;
      step = co_await pass();
    } while (step == Step::go_on && pass_again_);
  } catch (...) {
    pass_error_ = std::current_exception();
    step = Step::end;
  }
  in_pass_ = false;
  if (step != Step::go_on) {
    ending_ = step;  // the loop stays busy: nothing is written past the end
    wake_->notify();
    co_return;
  }
  link_->set_loop_busy(false);
  if (!by_loop && s_.authenticated && pump_->timer() < kPassInterval) {
    wake_->notify();  // the loop's wait follows the pump's next picture
  }
}

asio::awaitable<SessionLoop::Step> SessionLoop::last_frames() {
  // Only the chunks the reader brought before the end: its gate stays shut,
  // so nothing more is read. Replies the sender can no longer write are
  // dropped with it; a record cut off by the end stays unread.
  while (auto chunk = reader_->inbound.try_pop()) {
    if (!chunk->bytes || chunk->bytes->empty()) break;
    rx_.append(*chunk->bytes);
  }
  const auto step = co_await handle_frames();
  co_return step == Step::fail ? Step::fail : Step::end;
}

asio::awaitable<SessionLoop::Step> SessionLoop::pass() {
  // The sender has ended (a write failed: the peer reset the connection,
  // often seen here before the reader sees it).
  if (link_->finished.load()) co_return co_await last_frames();
  if (checks_before_frames() == Step::end) co_return Step::end;
  while (auto p = udp_in_->try_pop()) {
    route_udp_packet(*p, s_, *pump_, *link_);
    unwoken_ = true;  // an acknowledgement may be queued
  }
  // Bytes from the reader, one chunk at a time.
  while (auto chunk = reader_->inbound.try_pop()) {
    if (!chunk->bytes || chunk->bytes->empty()) co_return co_await last_frames();
    take_bytes(*chunk->bytes);
  }
  const auto step = co_await handle_frames();
  if (step != Step::go_on) co_return step;
  if (approval_checks() == Step::end) co_return Step::end;
  // A session the host's person decides on keeps its place meanwhile (its
  // prompt is bounded on its own); one waiting for its own user's PIN does not.
  const bool deciding = s_.pending_auth && s_.pending_auth->has_approval;
  if (!s_.authenticated && deciding != awaiting_decision_) {
    awaiting_decision_ = !awaiting_decision_;
    in_.pre_auth_slot.awaiting_decision(awaiting_decision_);
  }
  if (s_.authenticated) {
    const auto epoch = s_.backend->targets_topology_epoch();
    if (epoch != topology_epoch_) {
      topology_epoch_ = epoch;
      queue_message(wevi_proto::event::TargetsSnapshot{s_.backend->list_targets()}, std::nullopt);
    }
  }
  if (reader_parked_ && link_->control_bytes.load() <= kMaxQueuedControlBytes) {
    reader_parked_ = false;
    reader_->gate->notify();
  }
  if (s_.authenticated && !pump_->pass()) co_return Step::end;
  unwoken_ = false;
  link_->write_control_now();
  // The controller works on its hello now: the host's part of the welcome is made meanwhile.
  if (std::exchange(sign_ahead_, false) && !s_.authenticated)
    s_.host_signature = sign_host_transcript(*s_.backend, *s_.transcript);
  co_return Step::go_on;
}

asio::awaitable<rt::IoResult<void>> SessionLoop::run() {
  using namespace wevi_zivara::rt::race_operators;
  started_ = clock().now();
  rx_.append(in_.initial_bytes);
  if (!in_.link_relayed || !in_.initial_bytes.empty()) pre_auth_since_ = started_;
  if (!in_.initial_bytes.empty() && in_.paired_notify) {
    in_.paired_notify->send(true);
    in_.paired_notify.reset();
  }
  link_->mask_frames = in_.link_relayed;
  // The host's key share is made while the controller makes its own: once the init frame
  // comes, only the agreement is left.
  if (auto share = e2ee::HostKeyShare::generate()) key_share_.emplace(std::move(*share));
  // Until it authenticates, its place may go to a newcomer from an address
  // holding more; one that went during the upgrade ends the session at once.
  if (in_.pre_auth_slot && !in_.pre_auth_slot.may_give_way([gave_way = gave_way_, wake = wake_] {
        gave_way->store(true, std::memory_order_release);
        wake->notify();
      }))
    gave_way_->store(true, std::memory_order_release);
  asio::co_spawn(ex_, run_media_sender(stream_, link_), asio::detached);
  asio::co_spawn(ex_, read_and_pass(stream_, reader_), asio::detached);
  asio::co_spawn(ex_, run_pass_ticker(wake_, ticker_done_, busy_, link_), asio::detached);
  if (rt::WatchCore* frames = s_.backend->frame_notify())
    asio::co_spawn(ex_, forward_frame_signal(*frames, frame_wakeup_, wake_), asio::detached);
  kick_epoch_ = s_.backend->session_kick_epoch();
  topology_epoch_ = s_.backend->targets_topology_epoch();

  asio::steady_timer timer(ex_);
  for (;;) {
    co_await exclusive_pass(true);
    if (ending_) break;
    const auto wait = s_.authenticated ? pump_->timer() : std::chrono::nanoseconds(kPassInterval);
    if (wait < kPassInterval) {
      // A picture is due before the ticker's next pass.
      timer.expires_after(wait);
      co_await (wake_->wait() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    } else {
      co_await wake_->wait();
    }
    if (ending_) break;
  }
  if (pass_error_) std::rethrow_exception(pass_error_);
  if (*ending_ == Step::fail) {
    teardown_common();
    co_return std::unexpected(*failure_);
  }

  // Orderly end: the sender writes what is queued, a Close included.
  s_.release_pending_auth();
  link_->control.close();
  link_->video.close();
  const auto drain_until = std::chrono::steady_clock::now() + kSenderDrainLimit;
  while (!link_->finished.load() && std::chrono::steady_clock::now() < drain_until) {
    timer.expires_at(drain_until);
    co_await (wake_->wait() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  }
  teardown_common();
  co_return rt::IoResult<void>{};
}

void SessionLoop::teardown_common() {
  ticker_done_->store(true);
  frame_wakeup_->close();
  s_.arms.replies->close();
  end_clipboard_watch(s_);
  s_.arms.terminal_events->close();
  if (udp_rx_) udp_rx_->close();
  udp_in_->close();
  s_.arms.tunnels.reset();  // ends every tunnel of the session
  discard_session_transfers(s_.arms);
  s_.release_pending_auth();
  s_.pending_welcome.reset();
  link_->control.close();
  link_->video.close();
  link_->lanes->close();
  reader_->stop = true;
  reader_->inbound.close();
  reader_->gate->notify();
  shutdown_stream(*stream_);
  in_.paired_notify.reset();
  in_.stop_signal.reset();
  in_.pre_auth_slot.reset();
}

asio::awaitable<rt::IoResult<void>> run_session(ws::WsStream stream, SessionInputs inputs) {
  auto ex = co_await asio::this_coro::executor;
  SessionLoop loop(ex, std::move(stream), std::move(inputs));
  co_return co_await loop.run();
}

}  // namespace

std::string next_wrp_session_id() { return "wrps_" + std::to_string(g_next_session_id.fetch_add(1)); }

asio::awaitable<rt::IoResult<void>> serve_wrp_ws_stream(ws::WsStream stream, SessionInputs inputs) {
  // Every task of the session (loop, reader, sender, lanes) runs on one strand.
  co_return co_await run_on_strand(run_session(std::move(stream), std::move(inputs)));
}

}  // namespace wevi_zivara::server
