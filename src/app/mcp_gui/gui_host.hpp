// The graphical application's host for the MCP engine (`GuiMcpBackendHost`): the
// engine reaches the application state through it (data directory, known devices,
// the live controller sessions), the user's trusted interface, and connects and
// disconnects for agents.
//
// Two forms: the application's, with the trusted interface, and the state-only one
// the `--mcp` bridge runs in its own process, which has none. Every operation may run
// on several threads at once; the state's locks are held only while records are copied
// or the registry changes, never across a wait.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mcp_cli/cloud_routes.hpp"
#include "app/state/app_state.hpp"
#include "zivara/mcp_core/backend_host.hpp"

namespace wevi_zivara_app_lib::mcp {

inline constexpr std::size_t kMaxGuiSessions = 8;
inline constexpr std::string_view kGuiSessionLimitText =
    "SESSION_LIMIT: maximum 8 concurrent remote host sessions reached";
inline constexpr std::string_view kNoGuiOpenText =
    "Wevi Zivara GUI is not currently open; please launch Wevi Zivara to complete interactive pairing";

// The application's trusted interface, callable from any thread.
struct TrustedUi {
  // An event with its JSON payload to every window.
  std::function<void(std::string_view event, const std::string& payload_json)> emit;
  // Brings the main window forward on a section (creating it when needed).
  std::function<void(std::string section)> show_main_window;
};

// The main window's section for a panel: "terminal", "settings" for "permissions",
// else "devices".
std::string panel_section(std::string_view panel);

class GuiMcpBackendHost final : public wevi_zivara::mcp_core::McpBackendHost {
  struct Private {};

 public:
  using ConnectResult = std::expected<wevi_zivara::mcp_core::ClientHandle, wevi_zivara::mcp_core::McpStructuredError>;

  static std::shared_ptr<GuiMcpBackendHost> application(std::shared_ptr<ZivaraAppState> state, TrustedUi ui);
  static std::shared_ptr<GuiMcpBackendHost> state_only(std::shared_ptr<ZivaraAppState> state);
  GuiMcpBackendHost(Private, std::shared_ptr<ZivaraAppState> state, std::optional<TrustedUi> ui);

  ZivaraAppState& state() const { return *state_; }

  std::filesystem::path data_dir() const override { return state_->data_dir; }
  // The cache, unless written in the last 30 s, from the account's cloud listing and
  // the standby private cloud's peers; calls at once share one refresh.
  // Why the cloud's listing failed.
  asio::awaitable<std::optional<std::string>> refresh_known_devices() override;
  // Connected sessions, live session leases, saved bookmarks, the cached mesh
  // directory: the first row per host id.
  std::vector<nlohmann::json> list_known_devices() override;
  wevi_zivara::mcp_core::ClientHandle get_connected_client(const std::string& host_id) override;
  std::vector<wevi_zivara::mcp_core::ClientHandle> list_connected_clients() override;
  std::expected<std::string, std::string> open_trusted_ui_panel(const std::string& panel,
                                                                const std::optional<std::string>& host_id) override;
  // connect_flow.cpp. Connects of one host id wait for each other (the state's
  // connect lock), so the later one finds the session the first one made.
  asio::awaitable<ConnectResult> connect_authorized_device(std::string host_id, bool ask_trust) override;
  std::expected<void, std::string> disconnect_device(const std::string& host_id) override;

 private:
  asio::awaitable<ConnectResult> run_connect_flow(std::string requested, bool ask_trust);
  asio::awaitable<void> refresh_from_sources();
  // The standby private cloud: the state's, else the data directory's.
  std::optional<wevi_zivara::cloud::StandbySelfHostedConfig> standby_config() const;
  // Whether 8 or more live sessions are registered, none of them under one of `ids`;
  // the dead ones are pruned first (false when the registry is poisoned).
  bool session_limit_reached(std::initializer_list<std::string_view> ids);
  // Registers a new client under its host id within the limit (a refused one is
  // disconnected); an earlier client of that host is replaced and disconnected.
  ConnectResult register_client(wevi_zivara::mcp_core::ClientHandle client);

  const std::shared_ptr<ZivaraAppState> state_;
  const std::optional<TrustedUi> ui_;
  embedded_cli::backend::SharedRun refreshes_{"GUI mesh refresh"};
  // What the last refresh found wrong with the cloud's listing, for the calls it served.
  wevi_zivara::rt::Guarded<std::optional<std::string>> cloud_failure_{"GUI mesh refresh failure"};
};

}  // namespace wevi_zivara_app_lib::mcp
