// What a command-line sign-in leaves in the data directory and what the commands that use
// it do with it, by the real executable against the test cloud: the cloud's authority key
// kept beside the session (so `--mcp` lists the cloud's devices), a lease that fails its
// check refused when stored and when used, a password never sent twice, a failed
// cloud listing said as such by `zivara devices`, and the names it prints without
// direction controls.
#include <gtest/gtest.h>

#include <chrono>

#include "auth_session.hpp"
#include "proto/json/record.hpp"
#include "support/line_program.hpp"
#include "support/mcp_port.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using wevi_test::AuthSession;

constexpr const char* kPasswordSignInPath = "/v1/auth/login";
constexpr const char* kNodeListingPath = "/v1/mesh/nodes";
constexpr const char* kAuthorityKeyPath = "/v1/mesh/authority-pubkey";
constexpr const char* kNoDevicesHint = "No known devices found";

class SessionUse : public AuthSession {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.started());
    // No graphical application's gateway: the commands work in process.
    fs::create_directories(data_dir());
    wevi_test::write_mcp_port(data_dir());
  }
  // `login --email --password-stdin` with the cloud granting `reply`.
  wevi_test::ProgramRun sign_in(const json& reply) {
    EXPECT_TRUE(reply_once(kPasswordSignInPath, {{"method", "POST"}, {"json", reply}}));
    return run({"login", "--email", "user@example.test", "--password-stdin", "--cloud-url", cloud_.base_url()},
               "pw-secret\n");
  }
  std::string key_file() { return wevi_test::read_file(data_dir() / "cloud_authority_pubkey.txt").value_or(""); }
  // The cloud's device listing is asked again on the next use.
  void forget_listing() { fs::remove(data_dir() / "mesh_peers_cache.json"); }
};

// One MCP call over `wevi-remote --mcp` (newline-delimited JSON-RPC on its standard streams).
json mcp_tool_call(const std::string& tool) {
  wevi_test::LineProgram bridge({WEVI_REMOTE_PATH, "--mcp"});
  const auto send = [&](const json& message) { return bridge.send(message.dump()); };
  const auto answer = [&](int id) -> json {
    while (auto line = bridge.read_line()) {
      auto j = json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("id", 0) == id) return j;
    }
    return nullptr;
  };
  if (!send({{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "initialize"},
             {"params",
              {{"protocolVersion", "2024-11-05"},
               {"capabilities", json::object()},
               {"clientInfo", {{"name", "session-use-test"}, {"version", "1"}}}}}}))
    return nullptr;
  if (answer(1).is_null()) return nullptr;
  send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  send({{"jsonrpc", "2.0"},
        {"id", 2},
        {"method", "tools/call"},
        {"params", {{"name", tool}, {"arguments", json::object()}}}});
  return answer(2);
}

std::vector<std::string> listed_ids(const json& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.value("host_id", ""));
  return ids;
}

TEST_F(SessionUse, ASignInKeepsTheCloudsKeySoTheMcpBridgeListsTheCloudsDevices) {
  const auto r = sign_in(login_reply());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[OK] Signed in"), std::string::npos) << r.out;
  EXPECT_EQ(key_file(), cloud_.authority_pubkey_hex());
  EXPECT_EQ(cloud_.requests_for(kAuthorityKeyPath).size(), 1u);

  ASSERT_TRUE(cloud_.script({{"cmd", "mesh_nodes"}, {"count", 3}}));
  const json reply = mcp_tool_call("wevi_list_devices");
  ASSERT_TRUE(reply.is_object()) << "the bridge gave no answer";
  const json content = reply.at("result").at("structuredContent");
  EXPECT_EQ(listed_ids(content.at("devices")), (std::vector<std::string>{"node-0000", "node-0001", "node-0002"}))
      << content.dump();
  for (const auto& d : content.at("devices")) EXPECT_EQ(d.value("source", ""), "cloud_mesh_cache");
  EXPECT_FALSE(content.contains("cloud_error"));
  // The listing went out with the stored session's token.
  const auto listing = cloud_.requests_for(kNodeListingPath);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["headers"].value("authorization", ""), "Bearer at-1");
}

TEST_F(SessionUse, ALeaseThatFailsItsCheckIsRefusedAndTheEarlierSessionKept) {
  ASSERT_EQ(sign_in(login_reply("at-old", "rt-old")).status, 0);
  const std::string first_file = wevi_test::file_text(data_dir() / "cloud_session.json");
  const struct {
    const char* name;
    json fixture;          // a control command given before the sign-in, or null
    bool expired;          // the lease's window ended an hour ago
    bool key_unavailable;  // the cloud does not give its key, and none is held
    const char* reason;
  } cases[] = {
      {"bad signature",
       {{"cmd", "lease"}, {"bad_signature", true}},
       false,
       false,
       "invalid device mesh lease Ed25519 signature"},
      {"expired", nullptr, true, false, "device mesh lease expired or not yet valid"},
      {"no key to check it with", nullptr, false, true, "cannot check the sign-in: authority pubkey status 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fixture.is_null()) ASSERT_TRUE(cloud_.script(c.fixture));
    if (c.key_unavailable) {
      fs::remove(data_dir() / "cloud_authority_pubkey.txt");
      ASSERT_TRUE(reply_once(kAuthorityKeyPath, {{"status", 503}}));
    }
    json reply = login_reply("at-new", "rt-new");
    if (c.expired) reply["lease"] = cloud_.sign_lease(std::string(64, 'a'), "user-7", true);
    const auto r = sign_in(reply);
    ASSERT_TRUE(cloud_.script({{"cmd", "lease"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was stored"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("pw-secret"), std::string::npos);
    // The earlier session stands, byte for byte.
    EXPECT_EQ(wevi_test::file_text(data_dir() / "cloud_session.json"), first_file);
    const auto kept = stored_session();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->access_token.value, "at-old");
    if (c.key_unavailable) {
      EXPECT_FALSE(fs::exists(data_dir() / "cloud_authority_pubkey.txt"));
    } else {
      EXPECT_EQ(key_file(), cloud_.authority_pubkey_hex());
    }
  }
}

TEST_F(SessionUse, APasswordThatMayHaveReachedTheCloudIsNotSentAgain) {
  const struct {
    const char* name;
    json script;
  } cases[] = {
      {"never answered", {{"mode", "never"}}},
      {"answered after the time-out", {{"delay_ms", 10000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = c.script;
    script["method"] = "POST";
    ASSERT_TRUE(reply_once(kPasswordSignInPath, script));
    const auto before = cloud_.requests_for(kPasswordSignInPath).size();
    const auto started = std::chrono::steady_clock::now();
    const auto r = run({"login", "--email", "user@example.test", "--password-stdin", "--cloud-url", cloud_.base_url()},
                       "pw-secret\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cloud login request failed: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("it was not sent again: try signing in again"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("pw-secret"), std::string::npos);
    EXPECT_EQ(cloud_.requests_for(kPasswordSignInPath).size(), before + 1);
    // One attempt's time (8 s), not two.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_FALSE(stored_session());
  }
}

// Names other machines chose, as `zivara devices` prints them: no direction mark, override
// or isolate survives, so no name reverses the rest of its row ("...txt.exe" shown as
// "...exe.txt").
TEST_F(SessionUse, DevicesPrintsNamesWithoutDirectionControls) {
  ASSERT_EQ(sign_in(login_reply()).status, 0);
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"report\u202Etxt.exe", "reporttxt.exe"},
      {"\u2067abc\u2069\u200Fdef\u200E", "abcdef"},
      {"left\u202Aright\u202C\u202B\u202D\u2066\u2068\u061C", "leftright"},
  };
  json nodes = json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    nodes.push_back({{"device_id", "node-bidi-" + std::to_string(i)},
                     {"user_id", "user-7"},
                     {"display_name", cases[i].name},
                     {"os_platform", "linux"},
                     {"node_kind", "linux_desktop"},
                     {"public_key_hex", std::string(64, 'c')},
                     {"online", true},
                     {"wrp_port", 47000},
                     {"lan_addrs", json::array()},
                     {"wan_addrs", json::array()},
                     {"requires_pin", true},
                     {"targets", json::array()},
                     {"last_seen_ms", 1700000000000}});
  ASSERT_TRUE(reply_once(kNodeListingPath, {{"json", nodes}}));
  const auto r = run({"zivara", "devices"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& c : cases) EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.shown << "\n" << r.out;
  // U+061C, U+200E..U+200F, U+202A..U+202E and U+2066..U+2069 in UTF-8.
  for (const char* control :
       {"\xD8\x9C", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD",
        "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9"})
    EXPECT_EQ(r.out.find(control), std::string::npos) << testing::PrintToString(std::string(control));
}

// The cloud refused the stored session: a connect says that the cloud ended the sign-in
// and how to sign in again, and the status no longer says signed in.
TEST_F(SessionUse, ASessionTheCloudRefusedIsSaidSoAndNoLongerCountsAsSignedIn) {
  ASSERT_EQ(sign_in(login_reply()).status, 0);
  EXPECT_TRUE(run({"login", "--status"}).out.starts_with("Controller CLI : Signed in as user@example.test"));
  forget_listing();
  ASSERT_TRUE(reply_once(kNodeListingPath, {{"status", 401}, {"json", {{"error", "session revoked"}}}}));
  const auto r = run({"zivara", "connect", "office-pc"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err,
            "error [CREDENTIAL_REQUIRED]: the cloud ended this computer's sign-in (it refused the stored session); run "
            "'wevi-remote login' to sign in again\n");
  EXPECT_FALSE(stored_session());
  EXPECT_TRUE(run({"login", "--status"}).out.starts_with("Controller CLI : Not signed in (run 'wevi-remote login')"));
  // Another refusal of the listing is not the cloud ending the session.
  ASSERT_EQ(sign_in(login_reply()).status, 0);
  forget_listing();
  ASSERT_TRUE(reply_once(kNodeListingPath, {{"status", 500}, {"body", "boom"}}));
  const auto other = run({"zivara", "connect", "office-pc"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err.find("ended this computer's sign-in"), std::string::npos) << other.err;
  EXPECT_TRUE(stored_session());
}

TEST_F(SessionUse, DevicesSaysWhenTheCloudListingFailedAndExitsWithOne) {
  ASSERT_EQ(sign_in(login_reply()).status, 0);
  const auto signed_in = stored_session();
  ASSERT_TRUE(signed_in);
  // Stores the signed-in session again with another base or lease.
  const auto restore = [&](const std::string& base, const json& lease) {
    auto session = *signed_in;
    session.cloud_base_url = base;
    if (!lease.is_null())
      session.lease = *wevi_proto::json::read_text<wevi_proto::cloud::DeviceMeshLease>(lease.dump());
    ASSERT_TRUE(wevi_zivara::cloud::save_cloud_session(data_dir(), session));
  };
  const struct {
    const char* name;
    json script;  // the listing's answer, or null
    bool cloud_down;
    bool lease_expired;
    const char* why;
  } cases[] = {
      {"500", {{"status", 500}, {"body", "boom"}}, false, false, "list mesh nodes rejected (500"},
      {"garbage", {{"body", "<html>not a listing</html>"}}, false, false, "invalid mesh node list: "},
      {"no answer", {{"mode", "never"}}, false, false, "the cloud did not answer within 3 s"},
      {"down", nullptr, true, false, "list mesh nodes failed: "},
      {"stored lease expired", nullptr, false, true,
       "the stored cloud sign-in was refused: device mesh lease expired or not yet valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_listing();
    restore(c.cloud_down ? cloud_.refused_base_url() : cloud_.base_url(),
            c.lease_expired ? cloud_.sign_lease(std::string(64, 'a'), "user-7", true) : json());
    for (const bool as_json : {false, true}) {
      SCOPED_TRACE(as_json ? "--json" : "table");
      if (!c.script.is_null()) ASSERT_TRUE(reply_once(kNodeListingPath, c.script));
      std::vector<std::string> words{"zivara", "devices"};
      if (as_json) words.push_back("--json");
      const auto r = run(words);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.out.find(kNoDevicesHint), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("error: the cloud's device listing failed: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("at-1"), std::string::npos) << "no token in the message";
      if (as_json) {
        const json content = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(content.is_object()) << r.out;
        EXPECT_NE(content.value("cloud_error", "").find(c.why), std::string::npos) << r.out;
      }
    }
  }
  // The cloud answering again: its devices, and success.
  forget_listing();
  restore(cloud_.base_url(), json());
  ASSERT_TRUE(cloud_.script({{"cmd", "mesh_nodes"}, {"count", 2}}));
  const auto r = run({"zivara", "devices"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("node-0001"), std::string::npos) << r.out;
  // Signed out, there is no cloud to ask: the hint, and success.
  ASSERT_EQ(run({"logout", "--controller-only"}).status, 0);
  forget_listing();
  const auto out = run({"zivara", "devices"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find(kNoDevicesHint), std::string::npos) << out.out;
}

}  // namespace
