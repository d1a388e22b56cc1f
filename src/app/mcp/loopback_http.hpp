#pragma once
// The gateway's local HTTP client: one request to 127.0.0.1 on a fresh connection, the
// answer read to the server's close. No proxy, no TLS (the endpoint is plain HTTP).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

namespace wevi_zivara_app_lib::mcp {

struct LoopbackHttpAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};
struct LoopbackHttpFailure {
  bool connect_failed = false;  // refused, or not connected within the connect limit
  std::string text;
};

// Sends `request` whole and reads the answer; the connect has `connect_limit`, the whole
// exchange `whole_limit`.
asio::awaitable<std::expected<LoopbackHttpAnswer, LoopbackHttpFailure>> loopback_http_exchange(
    std::uint16_t port, std::string request, std::chrono::milliseconds connect_limit,
    std::chrono::milliseconds whole_limit);

inline constexpr std::chrono::milliseconds kCliProbeLimit{180};
inline constexpr std::chrono::milliseconds kBridgeProbeLimit{160};
inline constexpr std::chrono::milliseconds kLoopbackConnectLimit{180};
inline constexpr std::chrono::milliseconds kLoopbackRequestLimit{310'000};

// The value of a header of an answer's head (name compared without case), trimmed.
std::optional<std::string> loopback_http_header(std::string_view head, std::string_view name);

// The answer's `mcp-session-id` when it has one of tab and visible ASCII only.
std::optional<std::string> gateway_session_id(const LoopbackHttpAnswer& answer);

// POSTs `body` to the gateway's "/mcp" with its bearer token and the session id when
// given. The token goes only to a listener of our own user: any other (or none) is a
// connection failure.
asio::awaitable<std::expected<LoopbackHttpAnswer, LoopbackHttpFailure>> post_to_gateway(
    std::uint16_t port, const std::string& token, const std::optional<std::string>& session_id, std::string_view body);

}  // namespace wevi_zivara_app_lib::mcp

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

// This data directory's gateway (its port and token), or why none serves it, as a line
// for a person.
using GatewayProbe = std::expected<std::pair<std::uint16_t, std::string>, std::string>;

// Reads (or creates) the token, then looks for the directory's own gateway: the port of
// its ".mcp_port" (without the file its window serves none, whatever listens on 17581),
// a listener of our user there, and within `limit` an answer to a JSON-RPC "ping" sent
// with the directory's token that only the holder of that token gives: a result, or 503
// (switched off in its window; the calls then say so). A refused token (401, 403) is the
// gateway of another data directory; that and any other answer is none.
asio::awaitable<GatewayProbe> probe_data_dir_gateway(std::filesystem::path data_dir,
                                                     std::chrono::milliseconds limit = kCliProbeLimit);

// The same without the reason.
asio::awaitable<std::optional<std::pair<std::uint16_t, std::string>>> probe_live_gui_mcp(
    std::filesystem::path data_dir, std::chrono::milliseconds limit = kCliProbeLimit);

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
