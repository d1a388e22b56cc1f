// A host application for the engine in tests: a data directory, a registry of clients
// and a device list that a test fills, and a connect that a test may provide.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "zivara/client/client.hpp"
#include "zivara/mcp_core/backend_host.hpp"
#include "zivara/mcp_core/engine.hpp"

namespace wevi_test::mcp_core {

namespace mc = wevi_zivara::mcp_core;

class TestHost final : public mc::McpBackendHost {
 public:
  using ConnectResult = std::expected<mc::ClientHandle, mc::McpStructuredError>;
  using Connect = std::function<asio::awaitable<ConnectResult>(std::string host_id)>;

  explicit TestHost(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Runs for every connect; without one a connect fails with CREDENTIAL_REQUIRED.
  void set_connect(Connect c) {
    std::lock_guard lock(mutex_);
    connect_ = std::move(c);
  }
  void set_devices(std::vector<nlohmann::json> d) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(d);
  }
  // What a shown panel answers; none: the application has no user interface.
  void set_panel_detail(std::optional<std::string> d) {
    std::lock_guard lock(mutex_);
    panel_detail_ = std::move(d);
  }
  std::atomic<int> connects{0};
  std::vector<bool> trust_asked;  // per connect, what it asked of the host
  std::atomic<int> refreshes{0};

  void add_client(mc::ClientHandle c) {
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(c));
  }

  std::filesystem::path data_dir() const override { return dir_; }
  asio::awaitable<std::optional<std::string>> refresh_known_devices() override {
    ++refreshes;
    co_return std::nullopt;
  }
  std::vector<nlohmann::json> list_known_devices() override {
    std::lock_guard lock(mutex_);
    return devices_;
  }
  mc::ClientHandle get_connected_client(const std::string& host_id) override {
    std::lock_guard lock(mutex_);
    for (const auto& c : clients_)
      if (c->identity.host_id == host_id && c->is_connected()) return c;
    return nullptr;
  }
  std::vector<mc::ClientHandle> list_connected_clients() override {
    std::lock_guard lock(mutex_);
    return clients_;
  }
  std::expected<std::string, std::string> open_trusted_ui_panel(const std::string& panel,
                                                                const std::optional<std::string>& host_id) override {
    std::lock_guard lock(mutex_);
    if (!panel_detail_) return std::unexpected("no user interface in tests");
    return *panel_detail_ + " (" + panel + ", " + host_id.value_or("no host") + ")";
  }
  asio::awaitable<std::expected<mc::ClientHandle, mc::McpStructuredError>> connect_authorized_device(
      std::string host_id, bool ask_trust) override {
    ++connects;
    trust_asked.push_back(ask_trust);
    Connect connect;
    {
      std::lock_guard lock(mutex_);
      connect = connect_;
    }
    if (connect) {
      auto c = co_await connect(host_id);
      if (c) add_client(*c);
      co_return c;
    }
    co_return std::unexpected(mc::McpStructuredError::new_error(
        "CREDENTIAL_REQUIRED", "device '" + host_id + "' is not paired", false, false));
  }
  std::expected<void, std::string> disconnect_device(const std::string& host_id) override {
    std::vector<mc::ClientHandle> gone;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(clients_, [&](const mc::ClientHandle& c) {
        if (c->identity.host_id != host_id) return false;
        gone.push_back(c);
        return true;
      });
    }
    for (const auto& c : gone) c->disconnect();
    return {};
  }

 private:
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::vector<mc::ClientHandle> clients_;
  std::vector<nlohmann::json> devices_;
  Connect connect_;
  std::optional<std::string> panel_detail_;
};

// One `tools/call` through the engine's raw JSON-RPC front on `runtime`: its tool result.
template <class Runtime>
nlohmann::json call_tool(Runtime& runtime, mc::McpAdapterEngine& engine, const std::string& name,
                         nlohmann::json arguments) {
  const nlohmann::json message{
      {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", std::move(arguments)}}}};
  auto r = runtime.run(engine.handle_raw_jsonrpc_bytes(message.dump()));
  EXPECT_TRUE(r && *r);
  return r && *r ? (**r).at("result") : nlohmann::json();
}
// The content of a tool result that succeeded, the error of one that failed.
inline nlohmann::json ok_content(const nlohmann::json& result) {
  EXPECT_EQ(result.at("isError"), false) << result.dump();
  return result.at("structuredContent");
}
inline nlohmann::json error_content(const nlohmann::json& result) {
  EXPECT_EQ(result.at("isError"), true) << result.dump();
  return result.at("structuredContent").at("error");
}

inline std::shared_ptr<mc::McpAdapterEngine> engine_on(
    const std::filesystem::path& dir, const wevi_zivara::rt::Clock& clock = wevi_zivara::rt::system_clock()) {
  return mc::McpAdapterEngine::create(std::make_shared<TestHost>(dir), clock);
}

}  // namespace wevi_test::mcp_core
