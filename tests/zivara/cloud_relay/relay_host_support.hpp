#pragma once
// Our host (host_fixture in a child process, PIN kFixturePin) registered with the test
// cloud through its mesh agent, for the tests that reach it over a relay, and our
// controller's relay connect to it.
#include <chrono>
#include <memory>
#include <string>

#include "support/host_fixture/child_host.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/cloud_agent/agent_cloud_support.hpp"

namespace wevi_test {

class RelayHostStage {
 public:
  // `settings`: members of the host's "host_security.json" over the child host's defaults.
  explicit RelayHostStage(CloudFixture& cloud, nlohmann::json settings = nlohmann::json::object()) : cloud_(cloud) {
    write_file(root_ / "token", token_);
    ChildHostOptions options;
    options.settings = std::move(settings);
    options.extra_args = {"--cloud-base", cloud.base_url(), "--cloud-token-file", root_.file("token")};
    host_ = std::make_unique<ChildHost>(root_.path(), HOST_FIXTURE_PATH, std::move(options));
  }
  ~RelayHostStage() {
    if (started_) host_->stop();
  }

  // Starts the host and waits until its agent registered on the `nth` signaling connection
  // of the cloud's life; false (see describe()) otherwise.
  bool start(std::size_t nth = 1) {
    started_ = host_->start() != 0;
    if (!started_) return false;
    conn_ = cloud_.wait_signal_open(nth);
    return conn_ && cloud_.wait_signal_messages(conn_->conn, "register_device", 1);
  }
  const std::string& host_id() const { return host_->host_id; }
  const std::string& key_hex() const { return host_->key_hex; }
  const std::string& token() const { return token_; }
  int signal_conn() const { return conn_ ? conn_->conn : 0; }
  // Tells the host, on its signaling connection, to wait in a room of a self-hosted relay
  // ("<relay>/v1/relay/<room>"), as a relay's bridge would; true once its leg waits there.
  bool wait_in_room(const std::string& relay_base, const std::string& room, const std::string& host_token) {
    const nlohmann::json open = {{"type", "relay_open"},
                                 {"payload",
                                  {{"session_id", room},
                                   {"host_device_id", host_id()},
                                   {"relay_ws_url", relay_base + "/v1/relay/" + room},
                                   {"host_token", host_token},
                                   {"is_self_hosted", true}}}};
    if (!cloud_.signal_send({{"conn", signal_conn()}, {"json", open}})) return false;
    return !cloud_.wait_relay_event("relay_waiting", "/v1/relay/" + room).empty();
  }
  ChildHost& host() { return *host_; }
  std::string describe() const { return host_->describe(); }

 private:
  CloudFixture& cloud_;
  TempDir root_;
  std::string token_ = random_token();
  std::unique_ptr<ChildHost> host_;
  std::optional<CloudFixture::SignalConn> conn_;
  bool started_ = false;
};

// Our controller on a relay URL that carries its role and token, with the host's PIN.
inline asio::awaitable<wevi_zivara::client::ClientResult> controller_via_relay(std::string url, std::uint8_t kind) {
  wevi_zivara::client::ConnectArgs a;
  a.address = std::move(url);
  a.client_name = "Relay Path Controller";
  a.client_platform = "linux";
  a.security_pin = kFixturePin;
  a.relay_kind = kind;
  auto op = wevi_zivara::client::connect_via_relay_with_account(std::move(a), {});
  co_return co_await std::move(op);
}

}  // namespace wevi_test
