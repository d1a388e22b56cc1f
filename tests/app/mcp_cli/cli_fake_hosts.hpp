// What the command line's MCP host tests share: hosts of ours in this process (the
// session server on 127.0.0.1 over the host tests' fake backend, one listener each), a
// listening socket that no host serves, and the host under test on its own data
// directory with a runtime for its coroutines.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>

#include <asio/ip/tcp.hpp>

#include "app/mcp_cli/headless_host.hpp"
#include "support/peers.hpp"
#include "support/temp_files.hpp"
#include "zivara/client/client_fixture.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace wevi_test::mcp_cli {

namespace be = wevi_zivara_app_lib::mcp::embedded_cli::backend;
namespace mc = wevi_zivara::mcp_core;
namespace cl = wevi_zivara::client;
namespace vault = wevi_zivara::vault;
using host::eventually;
using nlohmann::json;

inline wevi_proto::ZivaraTargetSummary fake_display(std::string id = "display-0") {
  auto t = client::target(std::move(id));
  t.resolution = {1920, 1080};
  return t;
}

// One host of ours over the fake backend; it records who connected.
class FakeHost {
 public:
  using Backend = host::NiceFakeHostBackend;
  explicit FakeHost(std::vector<wevi_proto::ZivaraTargetSummary> targets = {fake_display()})
      : id(host::unique_host_id()), backend(std::make_shared<Backend>(id)) {
    backend->set_targets(std::move(targets));
    using testing::_;
    ON_CALL(*backend, on_controller_connected(_, _, _, _, _))
        .WillByDefault(
            [this](std::string_view, std::string_view name, std::string_view platform, std::string_view, bool) {
              std::lock_guard lock(mutex_);
              sessions_.push_back(std::string(name) + "/" + std::string(platform));
            });
    ON_CALL(*backend, on_controller_disconnected(_)).WillByDefault([this](std::string_view) { ++ended; });
    auto [tx, rx] = wevi_zivara::rt::make_watch<bool>(false);
    stop_.emplace(std::move(tx));
    port = *wevi_zivara::server::spawn_wrp_host_server("127.0.0.1:0", backend, rx);
  }
  ~FakeHost() {
    stop_->send(true);
    EXPECT_TRUE(eventually([&] { return backend.use_count() == 1; }));
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  // "<controller name>/<platform>" of every session admitted so far.
  std::vector<std::string> sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  vault::SavedHostBookmark bookmark(std::optional<std::string> pin,
                                    std::optional<std::string> key = std::nullopt) const {
    return vault::SavedHostBookmark{id, "Fake " + id, address(), std::move(pin), std::move(key)};
  }

  const std::string id;
  std::shared_ptr<Backend> backend;
  std::uint16_t port = 0;
  std::atomic<int> ended{0};

 private:
  std::optional<wevi_zivara::rt::WatchSender<bool>> stop_;
  mutable std::mutex mutex_;
  std::vector<std::string> sessions_;
};

// A listening TCP socket on 127.0.0.1 that never accepts: a dial to it would wait in its
// backlog, where `dialled()` finds it.
class SilentListener {
 public:
  SilentListener() {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    acceptor_.non_blocking(true);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  bool dialled() {
    asio::ip::tcp::socket s(io_);
    std::error_code ec;
    acceptor_.accept(s, ec);
    return !ec;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
};

class HeadlessHostFixture : public testing::Test {
 protected:
  be::HeadlessCliMcpHost::ConnectResult connect(std::string id, bool ask_trust = false) {
    return runtime_.run(host_->connect_authorized_device(std::move(id), ask_trust));
  }
  void save(const std::vector<vault::SavedHostBookmark>& bookmarks) {
    vault::save_saved_host_bookmarks(host_->data_dir(), bookmarks);
  }
  void TearDown() override {
    for (const auto& c : host_->list_connected_clients()) c->disconnect();
  }

  TempDir dir_;
  // Before the host: the clients in its table go while their runtime still runs.
  client::ClientRuntime runtime_;
  std::shared_ptr<be::HeadlessCliMcpHost> host_ = be::HeadlessCliMcpHost::create(dir_.path() / "cli");
};

// The engine over the host under test, called through its raw JSON-RPC front.
class FrontFixture : public HeadlessHostFixture {
 protected:
  // The host's acknowledgement of typed text or HID keys may take long on a busy machine;
  // without one in time a tool answers "delivered" where the tests expect "acked".
  FrontFixture() { engine_->set_input_ack_floor(std::chrono::seconds(30)); }
  std::optional<json> raw(std::string bytes) {
    auto r = runtime_.run(engine_->handle_raw_jsonrpc_bytes(std::move(bytes)));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  }
  // The tool result of one `tools/call`, whose reply carries the request's id.
  json call(const std::string& name, json arguments) {
    const json message{{"id", ++id_},
                       {"jsonrpc", "2.0"},
                       {"method", "tools/call"},
                       {"params", {{"name", name}, {"arguments", arguments}}}};
    const auto reply = raw(message.dump());
    EXPECT_TRUE(reply && reply->at("id") == id_) << message.dump();
    return reply ? reply->at("result") : json();
  }
  json ok(const std::string& name, json arguments) {
    const json r = call(name, arguments);
    EXPECT_EQ(r.at("isError"), false) << name << " " << arguments.dump() << ": " << r.dump();
    return r.at("structuredContent");
  }
  // The host's capture starts with the first request and, on a busy machine, may deliver its
  // first frame later than a capture waits for one: ready once the host answers with one.
  bool host_capture_ready(const mc::ClientHandle& client, const std::string& target_id) {
    return wevi_test::wait_until(
        [&] { return runtime_.run(client->capture_snapshot_png_ex(target_id, 320, std::nullopt, false)).has_value(); });
  }
  json error_of(const std::string& name, json arguments) {
    const json r = call(name, arguments);
    EXPECT_EQ(r.at("isError"), true) << name << " " << arguments.dump() << ": " << r.dump();
    return r.at("structuredContent").at("error");
  }
  static json refusal(const std::string& code, const std::string& message, bool retryable = false) {
    return json{{"code", code}, {"dirty", false}, {"message", message}, {"retryable", retryable}};
  }
  // The refusal of arguments the tool's schema does not accept.
  static json schema_refusal(const std::string& field, const std::string& message) {
    json r = refusal("INVALID_ARGUMENT", message);
    r["details"] = {{"field", field}};
    return r;
  }

  std::shared_ptr<mc::McpAdapterEngine> engine_ = mc::McpAdapterEngine::create(host_);
  int id_ = 0;
};

}  // namespace wevi_test::mcp_cli
