#include "zivara/cloud/connect/punch_exchange.hpp"

#include <fmt/format.h>

#include "proto/signal/envelope.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/agent/mesh_agent.hpp"
#include "zivara/cloud/agent/signal_broker.hpp"
#include "zivara/ifaces/classify.hpp"
#include "zivara/rt/oneshot.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/recv_buffer.hpp"

namespace wevi_zivara::cloud {

namespace {

using Envelope = wevi_proto::cloud::SignalEnvelope;
using ExchangeResult = std::expected<std::vector<std::string>, std::string>;

// The live connection's answer; none when it cannot be had in time.
asio::awaitable<std::optional<ExchangeResult>> ask_broker(const SignalBrokerSender& broker, const std::string& target,
                                                          const std::string& session_id,
                                                          const std::vector<std::string>& addrs) {
  auto [tx, rx] = rt::make_oneshot<PunchHoleReply>(co_await asio::this_coro::executor);
  if (!broker.send(SignalBrokerCmd{SignalBrokerCmd::PunchHoleRequest{target, session_id, addrs, std::move(tx)}}))
    co_return std::nullopt;
  auto reply = co_await rt::with_timeout(rx.receive(), kPunchBrokerWait);
  if (!reply || !*reply) co_return std::nullopt;
  co_return std::move(**reply);
}

asio::awaitable<rt::IoResult<void>> write_text(ws::WsStream& s, const std::string& text) {
  co_return co_await ws::write_ws_frame(s, ws::opcode::text,
                                        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true);
}

// Frames until this session's answer, an error, or the end of the stream.
// Reads stop once 64 KiB came in without an answer.
asio::awaitable<ExchangeResult> await_answer(ws::WsStream& s, ws::RecvBuffer& rx, const std::string& session_id) {
  ws::WsFragmentState state;
  std::size_t read_total = 0;
  for (;;) {
    auto frame = ws::try_pop_ws_frame_stateful(rx, state);
    if (!frame) co_return std::unexpected(frame.error().message);
    if (!*frame) {
      if (read_total >= kPunchFreshReadLimit) co_return std::vector<std::string>{};
      const std::size_t want = std::min<std::size_t>(4096, kPunchFreshReadLimit - read_total);
      auto room = rx.prepare(want);
      auto n = co_await s.read_some(asio::buffer(room.data(), want));
      if (!n) co_return std::unexpected(n.error().message);
      if (*n == 0) co_return std::vector<std::string>{};
      rx.commit(*n);
      read_total += *n;
      continue;
    }
    const auto* text = std::get_if<ws::WsText>(&**frame);
    if (!text) continue;
    if (auto answer = read_punch_answer(text->text, session_id)) co_return std::move(*answer);
  }
}

asio::awaitable<ExchangeResult> ask_fresh_connection(const CloudClient& cloud, const std::string& token,
                                                     const std::string& controller_id, const std::string& target,
                                                     const std::string& session_id,
                                                     const std::vector<std::string>& addrs, const PunchEnv& env) {
  auto conn = co_await connect_signal_ws(cloud.base_url(), env.ws_env());
  if (!conn) co_return std::unexpected(fmt::format("signal connect failed: {}", conn.error().message));
  auto& [stream, leftover] = *conn;
  // Named texts, not temporaries inside the awaited calls: g++ 12 destroys
  // such temporaries twice.
  const std::string auth = Envelope(Envelope::AuthenticateSession{token, controller_id}).serialize_json();
  const std::string request = Envelope(Envelope::PunchHoleRequest{target, session_id, addrs}).serialize_json();
  for (const auto* text : {&auth, &request}) {
    auto written = co_await write_text(stream, *text);
    if (!written) co_return std::unexpected(written.error().message);
  }
  ws::RecvBuffer rx;
  rx.append(leftover);
  auto got = co_await rt::with_timeout(await_answer(stream, rx, session_id), kPunchFreshWait);
  ExchangeResult result = got ? std::move(*got) : ExchangeResult(std::vector<std::string>{});
  (void)co_await ws::write_ws_frame(stream, ws::opcode::close, {}, true);
  co_return result;
}

}  // namespace

std::optional<std::expected<std::vector<std::string>, std::string>> read_punch_answer(std::string_view text,
                                                                                      std::string_view session_id) {
  auto env = Envelope::deserialize_json(text);
  if (!env) return std::nullopt;
  if (const auto* ready = env->get<Envelope::PunchHoleReady>()) {
    // An answer to another request of this device is not ours.
    if (ready->session_id != session_id) return std::nullopt;
    return ready->host_addrs;
  }
  if (const auto* err = env->get<Envelope::Error>()) return std::unexpected(err->message);
  return std::nullopt;
}

std::uint64_t punch_network_fingerprint(const PunchEnv& env) {
  auto addrs = ifaces::detect_local_lan_ips(0, env.os);
  if (const auto v4 = env.preflight->cached_stun_public_ipv4()) addrs.push_back(v4->to_string());
  return ifaces::compute_local_nic_fingerprint(addrs);
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> request_punch_hole_addrs(
    const CloudClient& cloud, std::string access_token, std::string controller_device_id, std::string target_device_id,
    std::vector<std::string> controller_addrs, PunchEnv env) {
  const std::string target(wevi_proto::unicode::trim_white_space(target_device_id));
  if (target.empty()) co_return std::vector<std::string>{};
  const auto fingerprint = punch_network_fingerprint(env);
  if (auto replay = env.cooldown->try_acquire(target, fingerprint, env.clock->now())) co_return std::move(*replay);
  const auto session_id = vault::random_uuid_hyphenated();

  if (const auto broker = active_signal_broker(cloud.base_url(), access_token)) {
    if (auto answer = co_await ask_broker(*broker, target, session_id, controller_addrs)) {
      if (*answer) env.cooldown->record_response(target, fingerprint, **answer);
      co_return std::move(*answer);
    }
  }
  auto result = co_await ask_fresh_connection(cloud, access_token, controller_device_id, target, session_id,
                                              controller_addrs, env);
  if (result) env.cooldown->record_response(target, fingerprint, *result);
  co_return result;
}

}  // namespace wevi_zivara::cloud
