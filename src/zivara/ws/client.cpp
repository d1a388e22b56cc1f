#include "zivara/ws/client.hpp"

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/unicode/utf8.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/addr/base64.hpp"
#include "zivara/ws/addr/endpoint.hpp"
#include "zivara/ws/dial.hpp"
#include "zivara/ws/relay.hpp"
#include "zivara/ws/tuned_socket.hpp"
#include "zivara/ws/upgrade.hpp"

#ifndef WEVI_VERSION_TEXT
#define WEVI_VERSION_TEXT "0.0.0"
#endif

namespace wevi_zivara::ws {

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using wevi_proto::unicode::trim_white_space;
constexpr auto kDialBudget = 6s;
constexpr auto kTlsHandshake = 6s;
constexpr auto kUdpHandshake = 1200ms;
constexpr int kMaxResponseLines = 64;
// The pauses before a connection that the host closed unanswered is dialled again, and how soon
// after the request that close must come.
constexpr std::chrono::milliseconds kDialAgainAfter[] = {250ms, 750ms};
constexpr auto kClosedAtOnce = 250ms;

std::mutex g_udp_mutex;
UdpConnector& udp_slot() {
  static auto* c = new UdpConnector(
      [](asio::ip::udp::endpoint,
         std::chrono::steady_clock::duration) -> asio::awaitable<rt::IoResult<std::shared_ptr<ReliableByteStream>>> {
        co_return rt::io_fail(rt::IoErrorKind::unsupported, "UDP reliable stream unavailable");
      });
  return *c;
}

using ReaderGuard = RacedSocketGuard<BufferedReader, void (*)(BufferedReader&&)>;

bool closed_by_peer(const rt::IoError& e) {
  return e.kind == rt::IoErrorKind::connection_reset || e.kind == rt::IoErrorKind::broken_pipe ||
         e.kind == rt::IoErrorKind::unexpected_eof;
}

asio::awaitable<rt::IoResult<WsStream>> dial_tls(tcp::socket sock, const std::string& host_value,
                                                 const ClientEnv& env) {
  std::shared_ptr<const TlsClientConfig> cfg = env.tls;
  if (!cfg) {
    auto shared = tls_client_config();
    if (!shared) co_return std::unexpected(shared.error());
    cfg = *shared;
  }
  const std::string name = strip_port_for_sni(host_value);
  auto tls = std::make_unique<WsStream::Tls>(std::move(sock), cfg->context());
  SSL* ssl = tls->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (parse_ip(name)) {
    // An IP literal: no server name indication; the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
      co_return rt::io_fail(rt::IoErrorKind::invalid_input, "invalid TLS host: invalid dns name");
  } else {
    if (!is_valid_dns_name(name) || X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
      co_return rt::io_fail(rt::IoErrorKind::invalid_input, "invalid TLS host: invalid dns name");
  }
  if (!cfg->alpn().empty()) {
    std::string wire;
    for (const auto& p : cfg->alpn()) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  auto handshake = [](WsStream::Tls& t) -> asio::awaitable<std::error_code> {
    auto [ec] =
        co_await t.async_handshake(asio::ssl::stream_base::client, asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  auto done = co_await rt::with_timeout(handshake(*tls), kTlsHandshake);
  if (!done) co_return rt::io_fail(rt::IoErrorKind::timed_out, "WSS TLS handshake timed out");
  if (*done) co_return rt::io_fail(rt::IoErrorKind::connection_aborted, "TLS handshake failed: " + done->message());
  co_return WsStream(std::move(tls));
}

asio::awaitable<rt::IoResult<WsStream>> open_transport(const std::string& trimmed, const ParsedEndpoint& p,
                                                       bool public_relay, const ClientEnv& env) {
  if (trimmed.starts_with("udp://")) {
    auto peer = parse_socket_addr(p.dial_addr);
    if (!peer)
      co_return rt::io_fail(rt::IoErrorKind::invalid_input,
                            "invalid UDP endpoint " + p.dial_addr + ": invalid socket address syntax");
    auto udp = co_await env.udp_connect(asio::ip::udp::endpoint(peer->address(), peer->port()), kUdpHandshake);
    if (!udp) co_return std::unexpected(udp.error());
    co_return WsStream(std::move(*udp));
  }
  auto sock = co_await fast_tcp_connect_opts(p.dial_addr, kDialBudget, public_relay, env.net);
  if (!sock) co_return std::unexpected(sock.error());
  if (trimmed.starts_with("wss://")) co_return co_await dial_tls(std::move(*sock), p.host_value, env);
  co_return WsStream(std::move(*sock));
}

}  // namespace

void install_udp_connector(UdpConnector c) {
  std::lock_guard lock(g_udp_mutex);
  udp_slot() = std::move(c);
}

ClientEnv ClientEnv::production() {
  UdpConnector udp;
  {
    std::lock_guard lock(g_udp_mutex);
    udp = udp_slot();
  }
  return ClientEnv{NetEnv::production(), nullptr, WEVI_VERSION_TEXT, std::move(udp)};
}

rt::IoResult<std::string> make_ws_handshake_key() {
  std::array<std::uint8_t, 16> uuid;
  if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1)
    return rt::io_fail(rt::IoErrorKind::other, "secure random source unavailable");
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // variant 10
  return base64_encode(std::span<const std::uint8_t>(uuid));
}

asio::awaitable<rt::IoResult<WsConnected>> client_ws_connect_with_caps(std::string endpoint, std::string default_path,
                                                                       ClientEnv env) {
  const std::string trimmed(trim_white_space(endpoint));
  const ParsedEndpoint p = parse_ws_endpoint(trimmed, default_path);
  const bool public_relay = is_marked_public_wan_relay_target(trimmed);

  // A host that closes a connection as it takes it, before it answers the upgrade, had no room
  // for it: under a flood of unauthenticated connections its few places are shared by address,
  // and the other connections of this connect's own race hold some of them until the host has
  // seen them reset. Dialled again after a pause, the connect finds them free. A peer that
  // stays silent a while and then closes is not dialled again (a stale address is tried once),
  // nor is a relay (its URL may carry a single-use token).
  const bool may_dial_again = !public_relay && !extract_relay_base_session_and_role(trimmed);
  std::optional<ReaderGuard> guard;
  std::string expected_accept;
  std::string line;
  for (std::size_t attempt = 0;; ++attempt) {
    auto stream = co_await open_transport(trimmed, p, public_relay, env);
    if (!stream) co_return std::unexpected(stream.error());
    // From here on, any failure or abandonment resets the connection.
    guard.emplace(BufferedReader(std::move(*stream)), &abort_losing_ws_reader);
    BufferedReader& reader = guard->get();

    auto key = make_ws_handshake_key();
    if (!key) co_return std::unexpected(key.error());
    expected_accept = compute_ws_accept_key(*key);
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: WeviZivara/{}\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
        p.request_target, p.host_value, env.version, *key);
    // Closed unanswered: an end of stream before the status line, or a reset (the request came
    // to a socket the host had closed).
    const auto asked = std::chrono::steady_clock::now();
    auto sent = co_await reader.stream().write_all(asio::buffer(request));
    if (sent) sent = co_await reader.stream().flush();
    auto status = sent ? co_await read_header_line(reader, line, "WebSocket upgrade response timeout")
                       : rt::IoResult<std::size_t>(std::unexpected(sent.error()));
    const bool unanswered = status ? *status == 0 : closed_by_peer(status.error());
    const bool at_once = std::chrono::steady_clock::now() - asked < kClosedAtOnce;
    if (!unanswered || !at_once || !may_dial_again || attempt == std::size(kDialAgainAfter)) {
      if (!status) co_return std::unexpected(status.error());
      if (*status == 0) line.clear();
      break;
    }
    co_await rt::sleep_for(kDialAgainAfter[attempt]);
  }
  BufferedReader& reader = guard->get();
  if (line.find("101") == std::string::npos)
    co_return rt::io_fail(rt::IoErrorKind::connection_refused,
                          "WebSocket upgrade rejected: " + std::string(trim_white_space(line)));

  std::optional<std::string> accept, caps;
  bool ended = false;
  for (int count = 0; count < kMaxResponseLines; ++count) {
    auto got = co_await read_header_line(reader, line, "WebSocket header timeout");
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0 || line == "\r\n" || line == "\n") {
      ended = true;
      break;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = trim_white_space(std::string_view(line).substr(0, colon));
    auto value = std::string(trim_white_space(std::string_view(line).substr(colon + 1)));
    if (ascii_iequals(name, "sec-websocket-accept"))
      accept = value;
    else if (ascii_iequals(name, "x-wevi-relay-caps"))
      caps = value;
  }
  if (!ended) co_return rt::io_fail(rt::IoErrorKind::invalid_data, "WebSocket response header count exceeds limit");
  if (!accept || *accept != expected_accept)
    co_return rt::io_fail(rt::IoErrorKind::invalid_data, "Sec-WebSocket-Accept mismatch");

  BufferedReader done = guard->take();
  auto rest = done.buffered();
  std::vector<std::uint8_t> leftover(rest.begin(), rest.end());
  WsStream bare = std::move(done).into_stream();
  if (auto sr = extract_relay_base_session_and_role(trimmed)) {
    if (auto meter = lookup_relay_byte_meter(sr->first, sr->second)) {
      meter->bytes_in.fetch_add(leftover.size());
      meter->active_streams.fetch_add(1);
      bare = WsStream(WsStream::Metered(std::make_unique<WsStream>(std::move(bare)), std::move(meter)));
    }
  }
  co_return WsConnected{std::move(bare), std::move(leftover), std::move(caps)};
}

asio::awaitable<rt::IoResult<std::pair<WsStream, std::vector<std::uint8_t>>>> client_ws_connect(
    std::string endpoint, std::string default_path, ClientEnv env) {
  auto r = co_await client_ws_connect_with_caps(std::move(endpoint), std::move(default_path), std::move(env));
  if (!r) co_return std::unexpected(r.error());
  co_return std::pair<WsStream, std::vector<std::uint8_t>>(std::move(r->stream), std::move(r->leftover));
}

}  // namespace wevi_zivara::ws
