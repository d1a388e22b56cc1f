#pragma once
// The loopback MCP HTTP endpoint: a listener on 127.0.0.1 (the preferred port, the next
// unless it is the host's, then any), its port in ".mcp_port", one request per connection checked in a fixed order
// (Host, Origin, token, path, gateway switch, method, nesting) and handed to the engine.
// At most 64 connections are served at once, shared out by local user (the peer's
// socket's owner): another user holds at most 8 of them, all other users together 16,
// and their requests must arrive within 5 s instead of 15 s, so that a user holding
// idle connections never shuts out ours. A connection beyond its share is closed at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "zivara/mcp_core/engine.hpp"
#include "zivara/ws/peer_slots.hpp"

namespace wevi_zivara_app_lib::mcp {

// MCP_GATEWAY_ENABLED (while false agents get 503) and MCP_GATEWAY_POLICY_LOADED.
std::atomic<bool>& mcp_gateway_enabled();
std::atomic<bool>& mcp_gateway_policy_loaded();

inline constexpr std::size_t kMcpHttpConnectionLimit = 64;
inline constexpr wevi_zivara::ws::PeerSlotLimits kMcpHttpPeerSlots{
    .total = kMcpHttpConnectionLimit, .per_other_user = 8, .others_together = 16};
inline constexpr std::chrono::seconds kMcpHttpReadLimit{15};
inline constexpr std::string_view kMcpHealthService = "wevi-remote-mcp";

// Host "127.0.0.1:<port>" byte for byte, or "localhost:<port>" in any case.
bool is_valid_mcp_host_header(const std::optional<std::string>& host, std::uint16_t port);
// No Origin, or (trimmed) exactly one of the three origins of the application's own pages.
bool is_allowed_mcp_origin_header(const std::optional<std::string>& origin);
// SHA-256 of both, compared without early exit.
bool verify_mcp_token_constant_time(std::string_view presented, std::string_view expected);

// One JSON response: status line, optional Mcp-Session-Id, Content-Type, Content-Length,
// Connection: close, the compact body.
std::string http_json_response(std::string_view status, const nlohmann::json& value,
                               const std::optional<std::string>& session_id);

// Serves one accepted connection to its end; the request must be read whole within
// `read_limit`.
asio::awaitable<void> handle_mcp_http_conn(asio::ip::tcp::socket socket,
                                           std::shared_ptr<wevi_zivara::mcp_core::McpAdapterEngine> engine,
                                           std::shared_ptr<const std::string> token, std::uint16_t port,
                                           std::chrono::seconds read_limit = kMcpHttpReadLimit);

// The host's listening port (17582), which the endpoint never takes: with two windows on
// one computer the second one's gateway would otherwise sit where controllers dial the
// host, and its hosting would have to listen elsewhere.
inline constexpr std::uint16_t kHostPortLeftFree = 17582;

// The ports tried in turn: the preferred one, the next (65535 stays 65535) unless it is
// the host's, then 0 (any free port).
std::vector<std::uint16_t> mcp_listen_ports(std::uint16_t preferred_port);

// Loads the gateway switch, reads or creates the token, binds, writes ".mcp_port" and
// starts the accept task on the current runtime (`spawn_detached`). The bound port, or
// 0 when no listener could be started.
std::uint16_t spawn_mcp_http_server(std::shared_ptr<wevi_zivara::mcp_core::McpAdapterEngine> engine,
                                    const std::filesystem::path& data_dir, std::uint16_t preferred_port);

}  // namespace wevi_zivara_app_lib::mcp
