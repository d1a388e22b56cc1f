#pragma once
// The command line's tool calls: each one a JSON-RPC `tools/call`, forwarded to the
// graphical application's loopback gateway when the probe at the start found it
// (`gui_http_proxy`), else, and for a single call whose connection fails, run by an MCP
// engine in this process over the headless host, made on first use
// (`headless_in_process`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/mcp/loopback_http.hpp"
#include "zivara/mcp_core/engine.hpp"

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

class CliMcpDispatcher {
  struct Private {};

 public:
  // Probes the gateway once (the health check within `probe_limit`); the mode is fixed from
  // here on. Never fails.
  static asio::awaitable<std::unique_ptr<CliMcpDispatcher>> connect_auto(
      std::filesystem::path data_dir, std::chrono::milliseconds probe_limit = kCliProbeLimit);
  CliMcpDispatcher(Private, std::filesystem::path data_dir, std::uint16_t port, std::optional<std::string> token);
  // The in-process engine's sessions close while the runtime still runs.
  ~CliMcpDispatcher();
  CliMcpDispatcher(const CliMcpDispatcher&) = delete;
  CliMcpDispatcher& operator=(const CliMcpDispatcher&) = delete;

  bool gui_http_proxy() const { return token_.has_value(); }

  // One tool call: the reply's "result" (null when it has none), or the error text. May
  // run on several tasks at once; every call takes the next id.
  asio::awaitable<std::expected<nlohmann::json, std::string>> call_tool(std::string name, nlohmann::json arguments);

  // The in-process engine, made once.
  std::shared_ptr<wevi_zivara::mcp_core::McpAdapterEngine> ensure_headless_engine();

 private:
  using Reply = std::expected<nlohmann::json, std::string>;
  // The gateway's reply value, or none when its connection failed.
  asio::awaitable<std::optional<Reply>> forward(const nlohmann::json& request);
  asio::awaitable<Reply> in_process(nlohmann::json request);

  const std::filesystem::path data_dir_;
  const std::uint16_t port_;
  const std::optional<std::string> token_;
  std::mutex session_mutex_;
  std::optional<std::string> session_id_;
  std::mutex engine_mutex_;
  std::shared_ptr<wevi_zivara::mcp_core::McpAdapterEngine> engine_;
  std::atomic<std::uint64_t> next_id_{1};
};

// How long closing an engine's sessions waits for their writers in all.
inline constexpr std::chrono::seconds kCloseSendLimit{2};

// Closes the sessions of an engine's host (before the runtime they run on
// stops), waiting at most kCloseSendLimit for what they still had to send.
// Not to be called on a thread of that runtime.
void close_engine_sessions(const std::shared_ptr<wevi_zivara::mcp_core::McpAdapterEngine>& engine);

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
