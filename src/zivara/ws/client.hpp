#pragma once
// Client side of a WebSocket connection: dial (TCP, TLS over TCP, or the
// reliable UDP stream), send the upgrade request, check the answer, hand
// back the stream and the bytes that arrived behind the response header.
//
// Time limits (fixed): TCP dial 6 s, TLS handshake 6 s, status line 10 s,
// each header line 10 s. There is no overall limit: callers that want one
// wrap the call; abandoning it at any point resets the connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "zivara/ws/net_env.hpp"
#include "zivara/ws/stream.hpp"
#include "zivara/ws/tls.hpp"

namespace wevi_zivara::ws {

struct ClientEnv {
  NetEnv net;
  // Null: the shared configuration over the system's trust bundle.
  std::shared_ptr<const TlsClientConfig> tls;
  // The version text of the User-Agent.
  std::string version;
  // Opens the reliable UDP stream to a peer within the handshake limit.
  std::function<asio::awaitable<rt::IoResult<std::shared_ptr<ReliableByteStream>>>(
      asio::ip::udp::endpoint peer, std::chrono::steady_clock::duration limit)>
      udp_connect;

  static ClientEnv production();
};

// Installed by the UDP stream at start-up; until then "udp://" fails with
// kind unsupported.
using UdpConnector = decltype(ClientEnv::udp_connect);
void install_udp_connector(UdpConnector c);

struct WsConnected {
  WsStream stream;
  std::vector<std::uint8_t> leftover;     // put these first into the receive buffer
  std::optional<std::string> relay_caps;  // the "x-wevi-relay-caps" value (JSON text), if any
};

asio::awaitable<rt::IoResult<WsConnected>> client_ws_connect_with_caps(std::string endpoint, std::string default_path,
                                                                       ClientEnv env = ClientEnv::production());
asio::awaitable<rt::IoResult<std::pair<WsStream, std::vector<std::uint8_t>>>> client_ws_connect(
    std::string endpoint, std::string default_path, ClientEnv env = ClientEnv::production());

// The handshake key: base64 of a fresh random version-4 UUID (24 characters).
rt::IoResult<std::string> make_ws_handshake_key();

}  // namespace wevi_zivara::ws
