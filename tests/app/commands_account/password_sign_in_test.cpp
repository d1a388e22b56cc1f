// Password sign-in through the real dispatcher against the test cloud: the
// input checks that come before any request, the bodies as the cloud
// receives them (keys in order, the password as typed), the cloud's failure
// texts, and the activated session (files, host binding, the mesh agent on
// the cloud's signaling); the local-network account that asks no cloud; no password
// over plain http to another machine.
#include "account_test.hpp"
#include "support/netns.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/tcp_recorder.hpp"

namespace {

using namespace wevi_test::account_commands;

// The address of the listener in namespace b, for the part of a test run inside namespace a.
constexpr const char* kLanCloudVariable = "WEVI_TEST_LAN_CLOUD";

// The two helpers call the same command and differ only in what they hand back. The test cloud's
// address is filled in only when the caller gave no cloudUrl, so a test can aim one call
// elsewhere; the arguments are taken by value, so the caller's object is untouched.
class PasswordSignIn : public AccountTest {
 protected:
  // For calls expected to succeed: the text is parsed without looking at whether the call failed.
  // A test that expects a refusal uses sign_in_answer instead.
  json sign_in(json args) {
    if (!args.contains("cloudUrl")) args["cloudUrl"] = cloud.base_url();
    return json::parse(stage.call("sign_in_ortelan_account", args).text);
  }
  // Returns the answer unparsed, so that error_of can take the failure text from it.
  ConnectStage::Answer sign_in_answer(json args) {
    if (!args.contains("cloudUrl")) args["cloudUrl"] = cloud.base_url();
    return stage.call("sign_in_ortelan_account", args);
  }
};

TEST_F(PasswordSignIn, InputIsCheckedBeforeAnyRequest) {
  struct Case {
    json args;
    std::string error;
  };
  // The third address has eight characters but only "@b" once trimmed, so blanks do not help it
  // pass. "abcde" is one short of the minimum of 6. A missing password is treated like an empty
  // one. The mode is read without regard to case, and an unknown one ("anything") gets the sign-in
  // wording, not the registration one.
  const std::vector<Case> cases = {
      {{{"email", "a@b"}, {"password", "secret1"}}, "please enter a valid email address"},
      {{{"email", "nobody.example"}, {"password", "secret1"}}, "please enter a valid email address"},
      {{{"email", "   @b   "}, {"password", "secret1"}}, "please enter a valid email address"},
      {{{"email", "u@example.test"}, {"password", "abcde"}, {"mode", "REGISTER"}},
       "password must be at least 6 characters"},
      {{{"email", "u@example.test"}, {"mode", "register"}}, "password must be at least 6 characters"},
      {{{"email", "u@example.test"}, {"password", ""}, {"mode", "Register"}}, "password must be at least 6 characters"},
      {{{"email", "u@example.test"}, {"password", ""}}, "password is required to sign in to Wevi Cloud"},
      {{{"email", "u@example.test"}, {"mode", "anything"}}, "password is required to sign in to Wevi Cloud"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(sign_in_answer(c.args)), c.error) << c.args.dump();
  // Both paths are checked, because the cases mix the two modes and a refusal in either must come
  // before the network is used.
  EXPECT_TRUE(cloud.requests_for("/v1/auth/login").empty());
  EXPECT_TRUE(cloud.requests_for("/v1/auth/register").empty());
  EXPECT_FALSE(account().signed_in);
  EXPECT_FALSE(data_file("account.json")) << "a refused call writes nothing";
}

TEST_F(PasswordSignIn, LoginSendsTheDeviceAndThePasswordAsTyped) {
  ASSERT_TRUE(cloud.reply("/v1/auth/login", {{"method", "POST"}, {"json", login_reply("user-9")}}));
  // Has to be in place before the call: the request body below is expected to carry this name as
  // device_name.
  write_file(stage.data_dir() / "device-name.txt", "Lab Desk");
  // The trusted key belongs to the process, not to the fixture, so another test may already have
  // set it. The value is taken before signing in because the sign-in itself can change it; the
  // last block of the test depends on it.
  const bool key_trusted_before = wevi_zivara::cloud::trusted_cloud_authority_pubkey().has_value();
  // Every argument carries blanks, but they are not treated alike: email, mode and address are
  // cleaned, while the password must keep its own. The address also ends in three slashes, which
  // must go before the request path is appended.
  const json view = sign_in({{"email", "  u@example.test "},
                             {"password", " pa ss "},
                             {"mode", " LoGiN "},
                             {"cloudUrl", "  " + cloud.base_url() + "///  "}});
  const auto reqs = cloud.requests_for("/v1/auth/login");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].at("headers").contains("authorization"));
  const std::string body = reqs[0].at("body");
  const auto& s = stage.state();
  // Compared as raw text, since a comparison of parsed values need not notice a changed key order.
  // The device id and public key come from the stage's state because they are not fixed values.
  EXPECT_EQ(body, R"({"email":"u@example.test","password":" pa ss ","device_id":")" + s.device_id +
                      R"(","device_name":"Lab Desk","os_platform":"linux","node_kind":"linux_desktop",)"
                      R"("apk_flavor":"full","public_key_hex":")" +
                      s.host_pubkey_hex + R"("})")
      << "keys in order, no trimming of the password";

  EXPECT_EQ(view.at("signed_in"), true);
  EXPECT_EQ(view.at("email"), "user@example.test");
  EXPECT_EQ(view.at("cloud_url"), cloud.base_url()) << "the base without blanks and slashes";
  EXPECT_EQ(view.at("trust_mode"), "trusted");
  EXPECT_EQ(view.at("temp_idle_timeout_mins"), 30);
  EXPECT_EQ(view.at("avatar"), nullptr) << "an empty avatar is none";
  EXPECT_FALSE(view.contains("access_token"));
  json later = ok(stage.call("get_account_session", json::object()));
  json first = view;
  // These two fields describe the mesh link at the moment of asking and may change between the two
  // calls, so they are removed from both views before comparing.
  for (const char* live : {"cloud_online", "cloud_error"}) {
    later.erase(live);
    first.erase(live);
  }
  EXPECT_EQ(later, first) << "the account view reports the stored account";

  // Trusted: the session file and the signed-in account, without tokens.
  const auto session = wevi_zivara::cloud::load_cloud_session(stage.data_dir());
  // Must stop the test on failure, as the lines below dereference the optional.
  ASSERT_TRUE(session);
  EXPECT_EQ(session->cloud_base_url, cloud.base_url());
  EXPECT_EQ(session->access_token.value, "at-1");
  EXPECT_EQ(session->refresh_token.value, "rt-1");
  EXPECT_EQ(session->lease.user_id, "user-9");
  const auto stored = data_file("account.json");
  ASSERT_TRUE(stored);
  // "at-1" and "rt-1" are the tokens just found in the session file; account.json must hold
  // neither, while still recording that the account is signed in.
  EXPECT_EQ(stored->find("at-1"), std::string::npos);
  EXPECT_EQ(stored->find("rt-1"), std::string::npos);
  EXPECT_NE(stored->find("\"signed_in\": true"), std::string::npos) << *stored;

  // Bound to the lease's user, hosting on the LAN, registered with the cloud's mesh.
  EXPECT_EQ(s.agent_host->bound_account_user_id(), "user-9");
  // The registration is fetched as JSON and checked to be an object first, because at() on
  // anything else would throw instead of giving a readable failure.
  const json reg = registration_on(1);
  ASSERT_TRUE(reg.is_object());
  EXPECT_EQ(reg.at("access_token"), "at-1");
  EXPECT_EQ(reg.at("registration").at("device_id"), s.device_id);
  // Compared with the port the host is listening on now, so a registration made with another port
  // would show here.
  EXPECT_EQ(reg.at("registration").at("wrp_port"), s.agent_host->wrp_port.load());
  if (!key_trusted_before) {
    // The process's first sign-in: the cloud's key is fetched and trusted.
    EXPECT_TRUE(cloud.wait_requests("/v1/mesh/authority-pubkey", 1));
    // Seeing the request at the cloud does not yet mean the application has handled the answer, so
    // the stored key is polled for rather than read once.
    EXPECT_TRUE(wevi_test::wait_until(
        [&] { return wevi_zivara::cloud::trusted_cloud_authority_pubkey() == cloud.authority_pubkey_hex(); }));
  }
}

TEST_F(PasswordSignIn, RegisterSendsTheTrimmedNameAndCountsLettersNotBytes) {
  ASSERT_TRUE(cloud.reply("/v1/auth/register", {{"method", "POST"}, {"json", login_reply()}}));
  // Six letters are exactly the minimum of 6, so this password is accepted. The display name holds
  // only blanks, to see that it is trimmed to nothing and still sent.
  const json view =
      sign_in({{"email", "u@example.test"}, {"password", "éééééé"}, {"displayName", "   "}, {"mode", "register"}});
  EXPECT_EQ(view.at("signed_in"), true) << view.dump();
  const auto reqs = cloud.requests_for("/v1/auth/register");
  ASSERT_EQ(reqs.size(), 1u);
  const json body = json::parse(std::string(reqs[0].at("body")));
  EXPECT_EQ(body.at("password"), "éééééé");
  EXPECT_EQ(body.at("display_name"), "") << "a blank name is sent empty";
  // The values are read from the parsed body, but the order of the keys only from the raw text:
  // password, then display_name, then device_id.
  const std::string text = reqs[0].at("body");
  EXPECT_LT(text.find("\"password\""), text.find("\"display_name\""));
  EXPECT_LT(text.find("\"display_name\""), text.find("\"device_id\""));
  EXPECT_TRUE(cloud.requests_for("/v1/auth/login").empty());
}

TEST_F(PasswordSignIn, CloudFailuresChangeNothing) {
  struct Case {
    std::string what;
    json script;
    std::string error;
  };
  // The expected texts show which part of an answer wins. An "error" or "message" field in a JSON
  // body is reported alone. Otherwise the status line is used, with the body added after a colon
  // if there is one: 500 with "boom" gives "HTTP 500 Internal Server Error: boom", while 401 with
  // an empty body ends after "Unauthorized".
  const std::vector<Case> cases = {
      {"401 with an empty body", {{"status", 401}, {"body", ""}}, "HTTP 401 Unauthorized"},
      {"401 with the cloud's error", {{"status", 401}, {"json", {{"error", "wrong password"}}}}, "wrong password"},
      {"403 with a message", {{"status", 403}, {"json", {{"message", "locked"}}}}, "locked"},
      {"500 with a body", {{"status", 500}, {"body", "boom"}}, "HTTP 500 Internal Server Error: boom"},
  };
  // Iterates over copies because the script is completed inside the loop. Each reply is limited to
  // one use, so that it cannot answer the next case's request.
  for (auto c : cases) {
    c.script["method"] = "POST";
    c.script["times"] = 1;
    ASSERT_TRUE(cloud.reply("/v1/auth/login", c.script));
    EXPECT_EQ(error_of(sign_in_answer({{"email", "u@example.test"}, {"password", "secret1"}})), c.error) << c.what;
  }
  // Well-formed JSON that lacks the tokens and the lease. Here and below, find(...) being 0 means
  // the message starts with the given text; what follows it is left open.
  ASSERT_TRUE(cloud.reply("/v1/auth/login", {{"method", "POST"}, {"json", {{"user_id", "u"}}}, {"times", 1}}));
  EXPECT_EQ(error_of(sign_in_answer({{"email", "u@example.test"}, {"password", "secret1"}}))
                .find("invalid cloud login response: "),
            0u);
  ASSERT_TRUE(cloud.reply("/v1/auth/register", {{"method", "POST"}, {"body", "[]"}, {"times", 1}}));
  EXPECT_EQ(error_of(sign_in_answer({{"email", "u@example.test"}, {"password", "secret1"}, {"mode", "register"}}))
                .find("invalid cloud register response: "),
            0u);
  // An address that refuses the connection: no HTTP answer exists, so the failure has a wording of
  // its own, different from a bad status or an unreadable reply.
  EXPECT_EQ(
      error_of(sign_in_answer(
                   {{"email", "u@example.test"}, {"password", "secret1"}, {"cloudUrl", cloud.refused_base_url()}}))
          .find("cloud login request failed: "),
      0u);
  // Checked once after all seven failures above, so a trace left by any of them would be found
  // here.
  EXPECT_FALSE(account().signed_in);
  EXPECT_FALSE(data_file("cloud_session.json"));
  EXPECT_FALSE(data_file("account.json"));
  EXPECT_FALSE(has_agent());
  EXPECT_EQ(stage.state().agent_host->bound_account_user_id(), std::nullopt);
}

TEST_F(PasswordSignIn, LanAccountAsksNoCloud) {
  // No password is given, and the address is one the test does not expect to be used: the view's
  // cloud_url comes back null although a cloudUrl was passed.
  const json view = sign_in({{"email", " @lan.local "}, {"mode", "LAN"}, {"cloudUrl", "http://127.0.0.1:1"}});
  EXPECT_EQ(view.at("signed_in"), true);
  EXPECT_EQ(view.at("email"), "@lan.local");
  EXPECT_EQ(view.at("display_name"), "") << "the part before the first @";
  EXPECT_EQ(view.at("cloud_url"), nullptr);
  EXPECT_EQ(view.at("device_id"), stage.state().device_id);
  // With no cloud there is no lease to name a user, so the trimmed email itself is what the host
  // is bound to.
  EXPECT_EQ(stage.state().agent_host->bound_account_user_id(), "@lan.local");
  EXPECT_FALSE(has_agent());
  EXPECT_TRUE(cloud.requests_for().empty());
  EXPECT_NE(data_file("account.json").value_or("").find("@lan.local"), std::string::npos);
  EXPECT_EQ(sign_in({{"email", "ann@lan.local"}, {"mode", "lan"}}).at("display_name"), "ann");
}

// The window's sign-in (both modes) to a cloud on another machine over plain http: the
// whole test program runs again inside namespace a, its cloud address that of a listener
// in namespace b, which must see nothing.
TEST_F(PasswordSignIn, PlainHttpToAnotherMachineIsRefusedBeforeAnythingIsSent) {
  WEVI_REQUIRE_NETNS();
  wevi_test::netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  // Listens inside namespace b and counts connections. Port 0 means it did not start, and then a
  // count of zero at the end would prove nothing.
  wevi_test::TcpRecorder cloud_on_lan("10.77.0.2", pair.b.name());
  ASSERT_NE(cloud_on_lan.port, 0) << cloud_on_lan.peer.describe();
  wevi_test::ScopedEnv env;
  // Set in this process's environment so that the program started below inherits it.
  env.set(kLanCloudVariable, "10.77.0.2:" + std::to_string(cloud_on_lan.port));
  // The path of the test program is resolved here, because inside the "ip" process /proc/self/exe
  // would name "ip". The extra flag is needed since the filter picks a test with the DISABLED_
  // prefix, which GoogleTest otherwise leaves out.
  const auto run = wevi_test::run_program(
      {"ip", "netns", "exec", pair.a.name(), std::filesystem::canonical("/proc/self/exe").string(),
       "--gtest_also_run_disabled_tests", "--gtest_filter=PasswordSignIn.DISABLED_InNamespaceA"},
      "");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The exit status alone is not enough: GoogleTest also returns 0 when no test matched the filter
  // or the test was skipped.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  // Counts accepted connections rather than requests, so even a connection opened and closed
  // without data would fail the test.
  EXPECT_EQ(cloud_on_lan.accepted(), 0u) << cloud_on_lan.peer.describe();
}

// Run only by the test above, inside namespace a (the test cloud on its loopback).
TEST_F(PasswordSignIn, DISABLED_InNamespaceA) {
  const char* lan = std::getenv(kLanCloudVariable);
  // In an ordinary run the variable is not set and the test would fail here; the DISABLED_ prefix
  // keeps it out of such runs.
  ASSERT_NE(lan, nullptr);
  for (const char* mode : {"login", "register"}) {
    for (const std::string& url : {"http://" + std::string(lan), "HTTP://" + std::string(lan) + "/"}) {
      SCOPED_TRACE(std::string(mode) + " " + url);
      EXPECT_EQ(error_of(sign_in_answer(
                    {{"email", "u@example.test"}, {"password", "secret-on-lan"}, {"mode", mode}, {"cloudUrl", url}})),
                "refusing to sign in over plain http to 10.77.0.2: anyone on that network could read the password "
                "or token. Use the cloud's https:// address (plain http is accepted only for localhost, "
                "127.0.0.0/8 and ::1)");
      EXPECT_FALSE(account().signed_in);
      EXPECT_FALSE(data_file("account.json"));
    }
  }
  // The test cloud on this computer, over plain http too, signs in.
  ASSERT_TRUE(cloud.reply("/v1/auth/login", {{"method", "POST"}, {"json", login_reply("user-9")}}));
  EXPECT_EQ(sign_in({{"email", "u@example.test"}, {"password", "secret-here"}}).at("signed_in"), true);
}

}  // namespace
