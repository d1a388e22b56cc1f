// The command line's MCP host against our host as a child process (the host fixture on
// 127.0.0.1 with its own data directory and home; its settings give a PIN and the MCP
// switches): connect by host id and by address through bookmarks, the pinned host key
// right, wrong and absent, the last bound host dialled again after the host restarts, and
// the three waits of `wevi_capabilities`, all through the engine's JSON-RPC front.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "cli_fake_hosts.hpp"
#include "support/peers.hpp"
#include "support/scoped_env.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/engine.hpp"

namespace {

using namespace wevi_test::mcp_cli;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFixturePin = "739251";

// Our host in a child process on its own data directory.
class ChildHost {
 public:
  explicit ChildHost(const fs::path& root) : data_(root / "host-data"), home_(root / "host-home") {
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all);
    fs::create_directories(home_);
    // The host's identity exists before it starts, so the tests know its key.
    key_hex = wevi_zivara::e2ee::HostIdentityKeypair::load_or_generate(data_)->public_key_hex();
    // A plain PIN is sealed by the host when it starts.
    wevi_test::write_file(data_ / "host_security.json", json{{"security_pin", kFixturePin},
                                                             {"manual_approval_enabled", false},
                                                             {"allow_zivara_terminal", true},
                                                             {"mcp_allowed", true},
                                                             {"mcp_allow_terminal_exec", true},
                                                             {"mcp_allow_file_read", true}}
                                                            .dump(2));
  }
  // Starts it (again) and waits for its ready line; the port it listens on, 0 on failure.
  std::uint16_t start() {
    wevi_test::ScopedEnv env;
    env.set("WEVI_ZIVARA_DATA_DIR", data_.string());
    env.set("HOME", home_.string());
    // A user session without a display: terminals open, the desktop stays the limited one.
    env.set("XDG_SESSION_ID", "wevi-test");
    peer_ = std::make_unique<wevi_test::Peer>(
        std::vector<std::string>{HOST_FIXTURE_PATH, "--port", "0", "--no-lan-discovery", "--no-port-mapping"});
    const auto line = peer_->wait_line("listening on ");
    if (!line) return 0;
    // "0.0.0.0:<port> host_id=<id> fingerprint=<fp> code=<code>"
    std::istringstream in(*line);
    std::string addr, id;
    in >> addr >> id;
    if (!addr.starts_with("0.0.0.0:") || !id.starts_with("host_id=")) return 0;
    host_id = id.substr(8);
    port = static_cast<std::uint16_t>(std::stoi(addr.substr(8)));
    return port;
  }
  // SIGTERM: the host's emergency stop; true once it exited with 0.
  bool stop() {
    if (::kill(peer_->pid(), SIGTERM) != 0) return false;
    return peer_->wait_exit() == 0;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string describe() const { return peer_ ? peer_->describe() : "not started"; }
  wevi_test::Peer& peer() { return *peer_; }
  // Lines "controller connected <session> <name>" printed so far.
  std::vector<std::string> connected_names() const {
    std::vector<std::string> names;
    std::istringstream in(peer_->log());
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("controller connected ")) names.push_back(line.substr(line.find(' ', 21) + 1));
    return names;
  }

  std::size_t disconnected_lines() const {
    std::istringstream in(peer_->log());
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line)) n += line.starts_with("controller disconnected ");
    return n;
  }

  std::string key_hex, host_id;
  std::uint16_t port = 0;

 private:
  fs::path data_, home_;
  std::unique_ptr<wevi_test::Peer> peer_;
};

class OurHostAsChild : public FrontFixture {
 protected:
  void SetUp() override {
    ASSERT_NE(child_.start(), 0) << child_.describe();
    wevi_test::write_file(host_->data_dir() / "device-name.txt", "lab pc");
  }
  void bookmark(std::optional<std::string> key) {
    save({vault::SavedHostBookmark{child_.host_id, "Fixture", child_.address(), kFixturePin, std::move(key)}});
  }

  wevi_test::TempDir root_;
  ChildHost child_{root_.path()};
};

TEST_F(OurHostAsChild, ConnectByHostIdAndByAddress) {
  bookmark(child_.key_hex);
  json r = ok("wevi_connect", {{"host_id", child_.host_id}});
  EXPECT_EQ(r.at("host_id"), child_.host_id);
  EXPECT_EQ(r.at("host_identity_pubkey_hex"), child_.key_hex);
  EXPECT_EQ(r.at("host_platform"), "linux");
  EXPECT_EQ(r.at("transport_kind"), "direct_p2p");
  ASSERT_FALSE(r.at("targets").empty());
  EXPECT_EQ(r.at("targets").at(0).at("id"), "display-0");
  EXPECT_TRUE(child_.peer().wait_output("controller connected ")) << child_.describe();
  EXPECT_EQ(child_.connected_names(), std::vector<std::string>{"lab pc (CLI)"});
  // Our host publishes its MCP record with the switches of its settings.
  const auto client = host_->get_connected_client(child_.host_id);
  ASSERT_TRUE(client);
  const auto target = client->cached_targets().at(0);
  EXPECT_TRUE(mc::check_target_mcp_scope(target, "terminal_exec"));
  EXPECT_FALSE(mc::check_target_mcp_scope(target, "gui_input"));

  EXPECT_EQ(ok("wevi_disconnect", {{"host_id", child_.host_id}}).at("ok"), true);
  EXPECT_TRUE(child_.peer().wait_output("controller disconnected ")) << child_.describe();
  EXPECT_FALSE(client->is_connected());
  r = ok("wevi_connect", {{"addr", child_.address()}});
  EXPECT_EQ(r.at("host_id"), child_.host_id) << "the bookmark found by its address";
  const json devices = ok("wevi_list_devices", json::object()).at("devices");
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_EQ(devices[0].at("connected"), true);
  EXPECT_FALSE(devices[0].contains("source")) << "the session, not the bookmark";
  EXPECT_TRUE(wevi_test::wait_until([&] { return child_.connected_names().size() == 2; })) << child_.describe();
}

TEST_F(OurHostAsChild, PinnedHostKeyRightWrongAndAbsent) {
  const auto other = wevi_zivara::e2ee::Ed25519Keypair::generate();
  ASSERT_TRUE(other);
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {child_.key_hex, true}, {std::nullopt, true}, {other->public_key_hex(), false}};
  for (const auto& [key, admitted] : cases) {
    SCOPED_TRACE(key.value_or("(absent)"));
    bookmark(key);
    const std::size_t before = child_.connected_names().size();
    if (admitted) {
      EXPECT_EQ(ok("wevi_connect", {{"host_id", child_.host_id}}).at("host_id"), child_.host_id);
      ASSERT_TRUE(wevi_test::wait_until([&] { return child_.connected_names().size() == before + 1; }))
          << child_.describe();
      EXPECT_EQ(ok("wevi_disconnect", {{"host_id", child_.host_id}}).at("ok"), true);
    } else {
      EXPECT_EQ(error_of("wevi_connect", {{"host_id", child_.host_id}}),
                refusal("HOST_IDENTITY_MISMATCH", "HOST_IDENTITY_MISMATCH: expected pinned host key " +
                                                      other->public_key_hex() + ", got " + child_.key_hex));
      EXPECT_TRUE(host_->list_connected_clients().empty());
      const json devices = ok("wevi_list_devices", json::object()).at("devices");
      ASSERT_EQ(devices.size(), 1u);
      EXPECT_EQ(devices[0].at("source"), "saved_bookmark");
      EXPECT_EQ(devices[0].at("connected"), false);
    }
    // The host has no session left. (A session that lived too briefly for the host's
    // session book to be looked at, as the refused one may, is not printed at all.)
    ASSERT_TRUE(wevi_test::wait_until([&] { return child_.disconnected_lines() == child_.connected_names().size(); }))
        << child_.describe();
  }
}

TEST_F(OurHostAsChild, LastBoundHostIsDialledAgainAfterTheHostRestarts) {
  bookmark(child_.key_hex);
  ASSERT_EQ(ok("wevi_connect", {{"host_id", child_.host_id}}).at("host_id"), child_.host_id);
  const auto first = host_->get_connected_client(child_.host_id);
  ASSERT_TRUE(first);
  ASSERT_TRUE(child_.stop()) << child_.describe();
  ASSERT_TRUE(eventually([&] { return !first->is_connected(); }));
  EXPECT_EQ(
      error_of("wevi_capabilities", json::object()),
      refusal("HOST_NOT_CONNECTED", "no remote host is currently connected; call wevi_list_devices and wevi_connect"))
      << "while the host is down";

  const std::string id = child_.host_id;
  ASSERT_NE(child_.start(), 0) << child_.describe();
  EXPECT_EQ(child_.host_id, id) << "the same data directory, the same host";
  bookmark(child_.key_hex);  // where it listens now
  const json r = ok("wevi_capabilities", {{"wait_for", "connected"}, {"timeout_ms", 15'000}});
  EXPECT_EQ(r.at("wait_satisfied"), true);
  EXPECT_EQ(r.at("host_id"), id);
  const auto second = host_->get_connected_client(id);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(child_.peer().wait_output("controller connected ")) << child_.describe();
}

TEST_F(OurHostAsChild, TheThreeWaits) {
  bookmark(child_.key_hex);
  const auto started = std::chrono::steady_clock::now();
  // Connected: nothing is connected yet, so the wait dials the named host.
  json r = ok("wevi_capabilities", {{"host_id", child_.host_id}, {"wait_for", "connected"}});
  EXPECT_EQ(r.at("wait_satisfied"), true);
  const auto client = host_->get_connected_client(child_.host_id);
  ASSERT_TRUE(client);

  // Resumed: the human's pause is lifted while the agent waits.
  engine_->ui_set_human_pause(child_.host_id, true);
  std::thread resume([&] {
    std::this_thread::sleep_for(400ms);
    engine_->ui_set_human_pause(child_.host_id, false);
  });
  const auto before_resume = std::chrono::steady_clock::now();
  r = ok("wevi_capabilities", {{"wait_for", "resumed"}, {"timeout_ms", 15'000}});
  resume.join();
  EXPECT_EQ(r.at("wait_satisfied"), true);
  EXPECT_GE(std::chrono::steady_clock::now() - before_resume, 400ms);
  EXPECT_EQ(r.at("session_state").at("paused"), false);

  // Bell: nothing rings yet, then a shell on the host rings.
  EXPECT_EQ(ok("wevi_capabilities", {{"wait_for", "bell"}, {"timeout_ms", 200}}).at("wait_satisfied"), false);
  auto term = runtime_.run(
      client->open_terminal("display-0", std::nullopt, std::string("/bin/sh"), std::nullopt, 80, 24, false, false));
  ASSERT_TRUE(term) << term.error() << "\n" << child_.describe();
  const std::string ring = "printf '\\007'\n";
  ASSERT_TRUE(client->send_terminal_input(term->term_num, vault::as_bytes(ring)));
  r = ok("wevi_capabilities", {{"wait_for", "bell"}, {"timeout_ms", 15'000}});
  EXPECT_EQ(r.at("wait_satisfied"), true) << child_.describe();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

}  // namespace
