#include "zivara/client/connect.hpp"

#include <cstring>

#include <fmt/format.h>

#include "proto/event/error_texts.hpp"
#include "proto/request/hello_fill.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/tickets.hpp"
#include "zivara/e2ee/channel_binding.hpp"
#include "zivara/e2ee/handshake.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::client {
namespace {

using namespace wevi_zivara::rt::race_operators;
using wevi_proto::WrpRpcMessage;

struct PinWipe {
  std::optional<std::string>& pin;
  ~PinWipe() {
    if (pin) wipe_secret(*pin);
  }
};

// Waits until the (possibly injected) clock reaches `deadline`, looking at
// it at least every 100 ms so that a test clock moved forward is seen.
asio::awaitable<void> clock_sleep_until(const rt::Clock& clock, rt::MonoTime deadline) {
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) co_return;
    co_await rt::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
}

// One more read into the receive buffer. On plain TCP it first waits for
// readability, so that losing a race against another wait loses no bytes.
asio::awaitable<rt::IoResult<std::size_t>> read_more(SessionTransport& t, std::vector<std::uint8_t>& buf) {
  if (auto* tcp = t.stream->tcp()) {
    auto [ec] =
        co_await tcp->async_wait(asio::ip::tcp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return rt::io_fail(ec);
  }
  auto n = co_await t.stream->read_some(asio::buffer(buf));
  if (n && *n > 0) t.rx.append(std::span<const std::uint8_t>(buf.data(), *n));
  co_return n;
}

struct FrameOrEnd {
  std::optional<ws::WsFrame> frame;  // none: end of stream
  std::optional<std::string> error;  // a read or framing failure
};

// The next frame, answering pings and skipping pongs.
asio::awaitable<FrameOrEnd> next_frame(SessionTransport& t, std::vector<std::uint8_t>& buf) {
  for (;;) {
    auto f = ws::try_pop_ws_frame_stateful(t.rx, t.frag);
    if (!f) co_return FrameOrEnd{std::nullopt, f.error().message};
    if (*f) {
      if (auto* p = std::get_if<ws::WsPing>(&**f)) {
        (void)co_await write_frame_with_progress(*t.stream, ws::opcode::pong, p->data, nullptr, kWriteNoProgress);
        continue;
      }
      if (std::holds_alternative<ws::WsPong>(**f)) continue;
      co_return FrameOrEnd{std::move(**f), std::nullopt};
    }
    auto n = co_await read_more(t, buf);
    if (!n) co_return FrameOrEnd{std::nullopt, n.error().message};
    if (*n == 0) co_return FrameOrEnd{};
  }
}

asio::awaitable<void> send_close(SessionTransport& t) {
  (void)co_await write_frame_with_progress(*t.stream, ws::opcode::close, {}, nullptr, std::chrono::seconds(2));
}

// The host's init frame.
asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> read_init_frame(SessionTransport& t,
                                                                                       std::vector<std::uint8_t>& buf) {
  using R = std::expected<std::vector<std::uint8_t>, std::string>;
  for (;;) {
    auto f = co_await next_frame(t, buf);
    if (f.error) co_return R(std::unexpect, *f.error);
    if (!f.frame) co_return R(std::unexpect, text::kEofInit);
    if (std::holds_alternative<ws::WsClose>(*f.frame)) co_return R(std::unexpect, text::kPeerClosedInit);
    if (auto* b = std::get_if<ws::WsBinary>(&*f.frame)) co_return R(std::move(b->data));
  }
}

// The first event after hello.
asio::awaitable<std::expected<WrpRpcMessage, std::string>> read_first_event(SessionTransport& t,
                                                                            e2ee::WrpE2eeHalfCipher& recv,
                                                                            std::vector<std::uint8_t>& buf) {
  using R = std::expected<WrpRpcMessage, std::string>;
  for (;;) {
    auto f = co_await next_frame(t, buf);
    if (f.error) co_return R(std::unexpect, *f.error);
    if (!f.frame) co_return R(std::unexpect, text::kEofHandshake);
    if (std::holds_alternative<ws::WsClose>(*f.frame)) co_return R(std::unexpect, text::kHostClosedHandshake);
    if (std::holds_alternative<ws::WsText>(*f.frame)) co_return R(std::unexpect, text::kTextAfterInit);
    auto opened = recv.open(std::get<ws::WsBinary>(*f.frame).data);
    if (!opened) co_return R(std::unexpect, opened.error());
    if (opened->kind != e2ee::kRecordKindJson) continue;
    std::string_view s(reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size());
    if (!wevi_proto::unicode::is_valid_utf8(s)) co_return R(std::unexpect, "invalid UTF-8 in handshake reply");
    auto m = WrpRpcMessage::deserialize_json(s);
    if (!m) co_return R(std::unexpect, m.error().to_string());
    co_return R(std::move(*m));
  }
}

asio::awaitable<rt::IoResult<void>> send_sealed_json(SessionTransport& t, e2ee::WrpE2eeHalfCipher& send,
                                                     const std::string& json, std::string* seal_error) {
  auto sealed = send.seal(e2ee::kRecordKindJson, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
  if (!sealed) {
    *seal_error = sealed.error();
    co_return rt::io_fail(rt::IoErrorKind::other, sealed.error());
  }
  co_return co_await write_frame_with_progress(*t.stream, ws::opcode::binary, *sealed, nullptr, kWriteNoProgress);
}

std::optional<std::string_view> non_blank(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = wevi_proto::unicode::trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

asio::awaitable<std::expected<WrpProbeStage, std::string>> probe(ConnectArgs args, ConnectContext ctx) {
  using R = std::expected<WrpProbeStage, std::string>;
  PinWipe pin_wipe{args.security_pin};
  const rt::Clock& clock = *ctx.clock;
  std::string attempt_id = non_blank(ctx.attempt_id) ? std::string(*non_blank(ctx.attempt_id)) : new_attempt_id();
  std::optional<std::string> expected =
      non_blank(ctx.expected_host_id) ? std::optional<std::string>(*non_blank(ctx.expected_host_id)) : std::nullopt;

  auto conn = co_await ws::client_ws_connect_with_caps(args.address, "/wrp", ctx.env);
  if (!conn) co_return R(std::unexpect, fmt::format("failed to connect to {}: {}", args.address, conn.error().message));
  SessionTransport t;
  t.stream = std::make_shared<ws::WsStream>(std::move(conn->stream));
  t.rx.append(conn->leftover);
  t.relay_caps = std::move(conn->relay_caps);
  const auto opened_at = clock.now();
  std::vector<std::uint8_t> buf(65536);

  // Key exchange.
  auto hs = e2ee::E2eeClientHandshake::start();
  if (!hs) co_return R(std::unexpect, hs.error());
  auto init_sent =
      co_await write_frame_with_progress(*t.stream, ws::opcode::binary, hs->init_frame(), nullptr, kWriteNoProgress);
  if (!init_sent) co_return R(std::unexpect, "E2EE handshake init send error: " + init_sent.error().message);
  auto accept = co_await rt::with_timeout(read_init_frame(t, buf), e2ee_init_timeout(args.address, args.relay));
  if (!accept) co_return R(std::unexpect, text::kInitTimedOut);
  if (!*accept) co_return R(std::unexpect, accept->error());
  auto keys = std::move(*hs).finish(**accept);
  if (!keys) co_return R(std::unexpect, keys.error());

  // Hello.
  auto controller = e2ee::active_controller_identity();
  if (!controller) co_return R(std::unexpect, controller.error());
  const auto transcript = keys->transcript;
  wevi_proto::request::HelloInputs in;
  in.client_id = new_client_id();
  in.client_name = args.client_name;
  in.client_platform = args.client_platform;
  in.direct = !args.relay;
  in.endpoint = args.address;
  in.expected_host_id = expected;
  in.pin = std::move(args.security_pin);
  args.security_pin.reset();
  in.account_user_id = args.account_user_id;
  in.trust_this_device = args.trust_this_device;
  in.active_lease = ctx.lease_identity ? ctx.lease : std::nullopt;
  in.now_ms = clock.unix_millis();
  in.controller_pubkey_hex = controller->public_key_hex();
  in.lookup_ticket = [&](std::string_view key) { return lookup_cached_reconnect_ticket(key, clock); };
  in.channel_binding = [&](std::string_view s) { return e2ee::compute_pin_channel_binding(transcript, s); };
  in.sign_transcript = [&](std::string_view client_id) {
    return controller->sign_transcript(transcript, client_id).value_or(std::string());
  };
  auto hello = wevi_proto::request::fill_hello(in);
  if (in.pin) wipe_secret(*in.pin);
  if (hello.account_lease && ctx.lease_identity) {
    // The host admits a lease only from the key it names: sign with that key.
    e2ee::ControllerIdentityKeypair lease_key(ctx.lease_identity->keys());
    hello.controller_pubkey_hex = lease_key.public_key_hex();
    hello.controller_transcript_sig_hex =
        lease_key.sign_transcript(transcript, hello.client_id).value_or(std::string());
  }
  const std::string hello_text = wevi_proto::WrpRpcRequest(std::move(hello)).to_text();
  std::string seal_error;
  auto hello_sent = co_await send_sealed_json(t, keys->send, hello_text, &seal_error);
  if (!seal_error.empty()) co_return R(std::unexpect, seal_error);
  if (!hello_sent) co_return R(std::unexpect, "encrypted handshake send error: " + hello_sent.error().message);

  // First reply.
  using namespace wevi_zivara::rt::race_operators;
  auto first =
      co_await (read_first_event(t, keys->recv, buf) || clock_sleep_until(clock, clock.now() + kFirstReplyLimit));
  if (first.index() != 0) co_return R(std::unexpect, text::kHandshakeTimedOut);
  auto& event = std::get<0>(first);
  if (!event) co_return R(std::unexpect, event.error());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - opened_at).count();
  const auto connect_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, UINT32_MAX));

  SessionStart start{
      args.address, args.relay, args.relay_kind, std::move(t),          std::move(keys->send), std::move(keys->recv),
      transcript,   connect_ms, &clock,          ctx.write_no_progress, ctx.amend_welcome,     args.trust_this_device};
  if (const auto* p = event->get<wevi_proto::event::AuthPending>()) {
    clear_cached_reconnect_ticket(args.address, p->host_id);
    if (expected) {
      clear_cached_reconnect_ticket(args.address, *expected);
      if (*expected != p->host_id) {
        co_await send_close(start.transport);
        co_return R(std::unexpect, host_identity_mismatch_text(*expected, p->host_id));
      }
    }
    auto stage = std::make_unique<PendingWrpHandshake>(std::move(start), std::move(attempt_id), expected, *p);
    stage->trust_this_device = args.trust_this_device;
    co_return R(WrpProbeStage{std::move(stage)});
  }
  if (const auto* e = event->get<wevi_proto::event::Error>()) {
    if (wevi_proto::event::hello_error_forgets_ticket(e->code, e->message)) {
      clear_cached_reconnect_ticket(args.address, "");
      if (expected) clear_cached_reconnect_ticket("", *expected);
    }
    co_await send_close(start.transport);
    co_return R(std::unexpect, wevi_proto::event::handshake_error_text(e->code, e->message));
  }
  auto ex = co_await asio::this_coro::executor;
  auto client = finalize_connected_session(ex, std::move(start), *event, expected);
  if (!client) co_return R(std::unexpect, std::move(client.error()));
  co_return R(WrpProbeStage{std::move(*client)});
}

}  // namespace

std::chrono::seconds e2ee_init_timeout(std::string_view address, bool relay) {
  if (relay) return std::chrono::seconds(15);
  std::string_view a = wevi_proto::unicode::trim_white_space(address);
  for (std::string_view scheme : {"ws://", "wss://", "udp://"})
    while (a.starts_with(scheme)) a.remove_prefix(scheme.size());
  a = a.substr(0, a.find('/'));
  std::string_view host;
  std::string_view port;
  if (a.starts_with('[')) {
    const auto close = a.find("]:");
    if (close == std::string_view::npos) return std::chrono::seconds(8);
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
  } else {
    const auto colon = a.rfind(':');
    if (colon == std::string_view::npos) return std::chrono::seconds(8);
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535)
    return std::chrono::seconds(8);
  if (a.starts_with('[')) {
    auto v6 = ws::parse_ipv6(host);
    const ws::Ipv6Bytes loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::chrono::seconds(v6 && *v6 == loopback ? 4 : 8);
  }
  auto v4 = ws::parse_ipv4(host);
  if (v4 && ((*v4)[0] == 127 || ws::is_private_lan_ipv4(*v4))) return std::chrono::seconds(4);
  return std::chrono::seconds(8);
}

std::string new_client_id() { return vault::random_uuid_hex(); }
std::string new_attempt_id() { return "att_" + vault::random_uuid_hex().substr(0, 16); }

std::chrono::seconds approval_deadline(std::uint16_t timeout_secs) {
  return std::chrono::seconds(std::max<std::uint16_t>(std::min<std::uint16_t>(timeout_secs, 300), 30) + 3);
}

namespace {

// Seals and writes a `submit_auth` with the PIN's binding; the PIN is wiped.
// `seal_error` is set when sealing failed (nothing was written).
asio::awaitable<rt::IoResult<void>> send_submit_auth(SessionStart& start, std::string& pin, bool trust,
                                                     std::string* seal_error) {
  const std::string binding =
      e2ee::compute_pin_channel_binding(start.transcript, wevi_proto::unicode::trim_white_space(pin));
  wipe_secret(pin);
  const std::string submit_text = wevi_proto::WrpRpcRequest(wevi_proto::request::SubmitAuth{binding, trust}).to_text();
  co_return co_await send_sealed_json(start.transport, start.send, submit_text, seal_error);
}

}  // namespace

asio::awaitable<ClientResult> PendingWrpHandshake::await_welcome() {
  const rt::Clock& clock = *start.clock;
  SessionTransport& t = start.transport;
  auto notifier = preset_pin ? nullptr : auth_pending_notifier();
  if (!preset_pin && !notifier && !pending.manual_approval_active) {
    co_await send_close(t);
    co_return ClientResult(std::unexpect, text::kNobodyToAsk);
  }
  // The deadline is set before the wait is listed: whoever sees it listed sees its deadline set.
  const auto wait = approval_deadline(pending.timeout_secs);
  const auto deadline = clock.now() + wait;
  auto ex = co_await asio::this_coro::executor;
  auto [cmd_tx, cmds] = rt::make_unbounded_queue<PendingAuthCmd>(ex);
  PendingAuthRegistrationGuard guard(register_pending_interactive_auth(attempt_id, pending.host_id, std::move(cmd_tx)));
  const AuthPendingNotice notice{attempt_id,
                                 pending.host_id,
                                 pending.host_name,
                                 pending.request_id,
                                 static_cast<std::uint16_t>(pending.timeout_secs == 0 ? 1 : pending.timeout_secs),
                                 pending.credential_accepted,
                                 pending.manual_approval_active,
                                 trust_this_device,
                                 false};
  if (notifier) (*notifier)(notice);
  // However the wait ends, whoever shows it hears that it is over.
  struct EndNotice {
    std::shared_ptr<const AuthPendingNotifier> notifier;
    AuthPendingNotice notice;
    ~EndNotice() {
      if (!notifier) return;
      notice.ended = true;
      (*notifier)(notice);
    }
  } end_notice{notifier, notice};
  if (pending.manual_approval_active)
    if (const auto observer = approval_wait_observer()) (*observer)(notice, wait);
  std::optional<rt::OneshotSender<AuthReply>> reply;
  std::vector<std::uint8_t> buf(65536);
  auto fail = [&](std::string why) -> ClientResult {
    if (reply) reply->send(AuthReply(std::unexpect, why));
    return ClientResult(std::unexpect, std::move(why));
  };
  if (preset_pin) {
    std::string seal_error;
    auto sent = co_await send_submit_auth(start, *preset_pin, trust_this_device, &seal_error);
    preset_pin.reset();
    if (!seal_error.empty()) co_return fail(seal_error);
    if (!sent) co_return fail("发送验证凭据失败: " + sent.error().message);
  }
  bool listening = true;
  for (;;) {
    // Commands first.
    while (auto cmd = cmds.try_pop()) {
      if (std::holds_alternative<PendingAuthCmd::Cancel>(cmd->v)) {
        co_await send_close(t);
        co_return fail(std::string(text::kCancelled));
      }
      auto& sub = std::get<PendingAuthCmd::Submit>(cmd->v);
      std::string seal_error;
      auto sent = co_await send_submit_auth(start, sub.pin, sub.trust_this_device, &seal_error);
      if (!seal_error.empty()) {
        sub.reply.send(AuthReply(std::unexpect, seal_error));
        continue;
      }
      if (!sent) {
        const std::string why = "发送验证凭据失败: " + sent.error().message;
        sub.reply.send(AuthReply(std::unexpect, why));
        co_return fail(why);
      }
      if (reply) reply->send(AuthReply(std::unexpect, text::kSubmittedAgain));
      reply.emplace(std::move(sub.reply));
    }
    if (listening && cmds.finished()) listening = false;

    // Frames already read.
    for (;;) {
      auto f = ws::try_pop_ws_frame_stateful(t.rx, t.frag);
      if (!f) co_return fail(f.error().message);
      if (!*f) break;
      ws::WsFrame& frame = **f;
      if (auto* p = std::get_if<ws::WsPing>(&frame)) {
        (void)co_await write_frame_with_progress(*t.stream, ws::opcode::pong, p->data, nullptr, kWriteNoProgress);
        continue;
      }
      if (std::holds_alternative<ws::WsPong>(frame)) continue;
      if (std::holds_alternative<ws::WsText>(frame)) co_return fail(std::string(text::kTextWhilePending));
      if (std::holds_alternative<ws::WsClose>(frame)) co_return fail(std::string(text::kClosedWhilePending));
      auto opened = start.recv.open(std::get<ws::WsBinary>(frame).data);
      if (!opened) co_return fail(opened.error());
      if (opened->kind != e2ee::kRecordKindJson) continue;
      std::string_view s(reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size());
      if (!wevi_proto::unicode::is_valid_utf8(s)) co_return fail("invalid UTF-8 in authentication reply");
      auto m = WrpRpcMessage::deserialize_json(s);
      if (!m) co_return fail(m.error().to_string());
      if (m->get<wevi_proto::event::Welcome>()) {
        auto client = finalize_connected_session(ex, std::move(start), *m, expected_host_id);
        if (!client) co_return fail(client.error());
        if (reply) reply->send(AuthReply());
        co_return ClientResult(std::move(*client));
      }
      if (m->get<wevi_proto::event::AuthPending>()) continue;
      if (const auto* e = m->get<wevi_proto::event::Error>()) {
        if (e->code == wevi_proto::event::code::kInvalidPinOrToken && reply) {
          // With its code, as a failed connect carries it: the window words its own text by the code.
          reply->send(AuthReply(std::unexpect, wevi_proto::event::handshake_error_text(e->code, e->message)));
          reply.reset();
          continue;
        }
        co_await send_close(t);
        co_return fail(wevi_proto::event::handshake_error_text(e->code, e->message));
      }
      co_return fail("unexpected auth message: " + m->debug_text());
    }

    if (clock.now() >= deadline) {
      co_await send_close(t);
      co_return fail(std::string(text::kApprovalTimedOut));
    }
    std::optional<rt::IoResult<std::size_t>> got;
    if (listening) {
      auto r = co_await (cmds.wait() || read_more(t, buf) || clock_sleep_until(clock, deadline));
      if (r.index() == 1) got = std::move(std::get<1>(r));
    } else {
      auto r = co_await (read_more(t, buf) || clock_sleep_until(clock, deadline));
      if (r.index() == 0) got = std::move(std::get<0>(r));
    }
    if (got) {
      if (!*got) co_return fail(got->error().message);
      if (**got == 0) co_return fail(std::string(text::kHostEndedPending));
    }
  }
}

asio::awaitable<ClientResult> WrpProbeStage::finish() {
  if (auto* c = std::get_if<std::shared_ptr<WrpZivaraClient>>(&v)) co_return ClientResult(std::move(*c));
  auto stage = std::move(std::get<std::unique_ptr<PendingWrpHandshake>>(v));
  co_return co_await stage->await_welcome();
}

asio::awaitable<std::expected<WrpProbeStage, std::string>> connect_probe_with_account(ConnectArgs args,
                                                                                      ConnectContext ctx) {
  args.relay = false;
  args.relay_kind = 0;
  auto op = probe(std::move(args), std::move(ctx));  // by-value arguments outside the co_await (g++ 12)
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<WrpProbeStage, std::string>> connect_probe_via_relay_with_account(ConnectArgs args,
                                                                                                ConnectContext ctx) {
  args.relay = true;
  auto op = probe(std::move(args), std::move(ctx));  // by-value arguments outside the co_await (g++ 12)
  co_return co_await std::move(op);
}

void attach_account_lease(ConnectContext& ctx, std::optional<wevi_proto::cloud::DeviceMeshLease> lease,
                          const std::filesystem::path& data_dir) {
  ctx.lease.reset();
  ctx.lease_identity.reset();
  if (!lease) return;
  auto identity = e2ee::HostIdentityKeypair::load_or_generate(data_dir);
  if (!identity) return;
  ctx.lease = std::move(lease);
  ctx.lease_identity.emplace(std::move(*identity));
}

asio::awaitable<ClientResult> connect_with_account(ConnectArgs args, ConnectContext ctx) {
  auto op = connect_probe_with_account(std::move(args), std::move(ctx));
  auto stage = co_await std::move(op);
  if (!stage) co_return ClientResult(std::unexpect, std::move(stage.error()));
  co_return co_await stage->finish();
}

asio::awaitable<ClientResult> connect_via_relay_with_account(ConnectArgs args, ConnectContext ctx) {
  auto op = connect_probe_via_relay_with_account(std::move(args), std::move(ctx));
  auto stage = co_await std::move(op);
  if (!stage) co_return ClientResult(std::unexpect, std::move(stage.error()));
  co_return co_await stage->finish();
}

std::expected<void, std::string> verify_pinned_host_identity(const WrpZivaraClient& client, std::string_view expected) {
  const std::string_view want = wevi_proto::unicode::trim_white_space(expected);
  if (want.empty()) return {};
  if (!client.identity.host_identity_pubkey_hex)
    return std::unexpected(std::string("HOST_IDENTITY_MISMATCH: host did not present an Ed25519 identity signature"));
  const std::string_view have = wevi_proto::unicode::trim_white_space(*client.identity.host_identity_pubkey_hex);
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (auto& ch : o) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return o;
  };
  if (lower(have) == lower(want)) return {};
  return std::unexpected(fmt::format("HOST_IDENTITY_MISMATCH: expected pinned host key {}, got {}", lower(want),
                                     *client.identity.host_identity_pubkey_hex));
}

}  // namespace wevi_zivara::client
