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
#include "support/host_fixture/child_host.hpp"
#include "support/scoped_env.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/engine.hpp"

namespace {

using namespace wevi_test::mcp_cli;
using namespace std::chrono_literals;
using wevi_test::ChildHost;
using wevi_test::kFixturePin;
namespace fs = std::filesystem;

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
  ChildHost child_{root_.path(), HOST_FIXTURE_PATH};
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
  // The address goes in "host_id"; a member the tool does not know is refused, nothing dialled.
  EXPECT_EQ(error_of("wevi_connect", {{"addr", child_.address()}}),
            schema_refusal("host_id", "missing required argument 'host_id'"));
  EXPECT_FALSE(client->is_connected());
  r = ok("wevi_connect", {{"host_id", child_.address()}});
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
  // Read before the thread starts: its 400 ms then run from after this moment.
  const auto before_resume = std::chrono::steady_clock::now();
  std::thread resume([&] {
    std::this_thread::sleep_for(400ms);
    engine_->ui_set_human_pause(child_.host_id, false);
  });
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
