#include "zivara/tunnel/oauth_bridge.hpp"

#include <chrono>

#include <fmt/format.h>

#include "proto/unicode/utf8.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::tunnel {

using namespace std::chrono_literals;
namespace request = wevi_proto::request;

std::expected<CallbackTarget, std::string> parse_callback_url(std::string_view url_text) {
  const std::string_view url = wevi_proto::unicode::trim_white_space(url_text);
  std::string_view rest;
  if (url.starts_with("http://localhost:")) {
    rest = url.substr(17);
  } else if (url.starts_with("http://127.0.0.1:")) {
    rest = url.substr(17);
  } else {
    return std::unexpected("callback URL must start with http://localhost:<port> or http://127.0.0.1:<port>");
  }
  // The path goes into the request line as it stands: blanks or control
  // characters there would add headers or requests of their own.
  for (unsigned char c : rest)
    if (c <= 0x20 || c == 0x7f)
      return std::unexpected("INVALID_ARGUMENT: callback URL must not contain spaces or control characters");
  const auto slash = rest.find('/');
  std::string_view port_text = rest.substr(0, slash);
  CallbackTarget out;
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  std::uint32_t port = 0;
  if (port_text.empty()) return std::unexpected("invalid loopback port in callback URL");
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::unexpected("invalid loopback port in callback URL");
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::unexpected("invalid loopback port in callback URL");
  }
  if (port < 1024) return std::unexpected("privileged loopback port (< 1024) is forbidden");
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

std::string callback_answer_text(std::string gathered) {
  if (gathered.empty()) return std::string(kCallbackSentAnswer);
  if (gathered.size() > kCallbackAnswerLimit) gathered.resize(kCallbackAnswerLimit);
  return wevi_proto::unicode::from_utf8_lossy(gathered);
}

std::string callback_request_text(const CallbackTarget& t) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\nUser-Agent: WeviZivara-OAuthBridge/1.0\r\n\r\n",
      t.path, t.port);
}

asio::awaitable<std::expected<std::string, std::string>> bridge_zivara_oauth_callback(
    std::shared_ptr<ClientTunnels> client, std::string target_id, std::string callback_url,
    std::chrono::milliseconds gather_for) {
  const auto target = parse_callback_url(callback_url);
  if (!target) co_return std::unexpected(target.error());
  auto& port = client->port();
  const std::string tunnel_id = "tun-" + vault::random_uuid_hex().substr(0, 12);
  client->loopback_expect(tunnel_id);
  struct Forget {
    ClientTunnels& c;
    const std::string& id;
    ~Forget() { c.loopback_forget(id); }
  } forget{*client, tunnel_id};

  const wevi_proto::WrpRpcRequest open(request::OpenLoopbackTunnel{tunnel_id, target_id, target->port, 30, false});
  auto opened = co_await port.call_rpc(open, 8);
  if (!opened) co_return std::unexpected(opened.error());
  if (const auto* e = opened->get<wevi_proto::event::Error>()) co_return std::unexpected(e->message);

  const wevi_proto::WrpRpcRequest write(
      request::LoopbackTunnelWrite{tunnel_id, ws::base64_encode(callback_request_text(*target)), true});
  auto written = co_await port.call_rpc(write, 8);
  if (!written) co_return std::unexpected(written.error());

  const auto deadline = std::chrono::steady_clock::now() + gather_for;
  std::string answer;
  for (;;) {
    auto taken = client->loopback_take(tunnel_id);
    if (!taken) co_return std::unexpected(taken.error());
    answer.append(taken->bytes.begin(), taken->bytes.end());
    if (taken->ended || answer.size() >= kCallbackAnswerLimit || std::chrono::steady_clock::now() >= deadline) break;
    co_await rt::sleep_for(25ms);
  }

  const wevi_proto::WrpRpcRequest close(request::CloseLoopbackTunnel{tunnel_id});
  (void)co_await port.call_rpc(close, 4);
  co_return callback_answer_text(std::move(answer));
}

}  // namespace wevi_zivara::tunnel
