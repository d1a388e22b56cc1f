// Sign-in by the real executable against the test cloud: enrolment token, password and QR
// code, what each sends, shows and stores, and how each fails; none of them over plain
// http to another machine.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "auth_session.hpp"
#include "cli/auth/device.hpp"
#include "cli/auth/qr/qr.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/url/percent.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/tcp_recorder.hpp"
#include "zivara/e2ee/identity.hpp"

namespace {

namespace fs = std::filesystem;
namespace netns = wevi_test::netns;
using nlohmann::json;
using wevi_test::AuthSession;
using wevi_test::key_order;

// Runs the login command in its three ways and compares the requests the test cloud logged, the
// printed text and the files left in the data directory. A test first queues the cloud's replies
// for a path, then runs the program, then reads the log and the stored session. Within one test
// the data directory and the log carry over from run to run, so loops look at the latest request
// or count from an earlier total. The QR tests build on the same helpers and add a queue of poll
// replies.
constexpr const char* kRedeem = "/v1/mesh/devices/enroll-redeem";
constexpr const char* kLogin = "/v1/auth/login";
constexpr const char* kQrCreate = "/v1/auth/qr/create";

class SignIn : public AuthSession {
 protected:
  std::string device_id() { return wevi_test::file_text(data_dir() / "device-id.txt"); }
  // Loads the keypair from the program's own data directory, so the tests call it after a run to
  // compare with the key that was sent. An empty string stands for a failed load.
  std::string public_key_hex() {
    auto keys = wevi_zivara::e2ee::HostIdentityKeypair::load_or_generate(data_dir());
    return keys ? keys->public_key_hex() : "";
  }
  // The redeem reply nests the session under "login", while the password reply is the session
  // itself. ASSERT_TRUE returns from this helper only, not from the test that called it.
  void script_redeem() { ASSERT_TRUE(reply_once(kRedeem, {{"method", "POST"}, {"json", {{"login", login_reply()}}}})); }
  void script_login() { ASSERT_TRUE(reply_once(kLogin, {{"method", "POST"}, {"json", login_reply()}})); }
};

TEST_F(SignIn, EnrolmentTokenSendsTheDeviceAndStoresTheSession) {
  script_redeem();
  // The spaces around the token must be gone from the request, which is checked against the bare
  // "wvenr_tok1" below.
  const auto r = run({"login", "--token", "  wvenr_tok1  ", "--cloud-url", cloud_.base_url(), "--name", "Desk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto id = device_id();
  EXPECT_TRUE(std::regex_match(id, std::regex("wcremote-[0-9a-f]{12}"))) << id;
  EXPECT_EQ(r.out, "[OK] Signed in Wevi CLI (Desk \xC2\xB7 " + id + ") as user@example.test.\n");
  // The name given is the one this computer hosts and registers under from now on.
  EXPECT_EQ(wevi_test::file_text(data_dir() / "device-name.txt"), "Desk");
  const auto logged = cloud_.requests_for(kRedeem);
  ASSERT_EQ(logged.size(), 1u);
  const std::string body = logged[0].value("body", "");
  // Order is checked on the raw text, because a parsed json object sorts its keys and would hide
  // it.
  EXPECT_EQ(key_order(body), (std::vector<std::string>{"enroll_token", "device_id", "device_name", "os_platform",
                                                       "node_kind", "public_key_hex"}));
  // Comparing whole objects also fails on a field too many, not just on a missing or wrong one.
  EXPECT_EQ(json::parse(body), (json{{"enroll_token", "wvenr_tok1"},
                                     {"device_id", id},
                                     {"device_name", "Desk"},
                                     {"os_platform", "linux"},
                                     {"node_kind", "linux_desktop"},
                                     {"public_key_hex", public_key_hex()}}));
  const auto session = stored_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->cloud_base_url, cloud_.base_url());
  EXPECT_EQ(session->access_token.value, "at-1");
  EXPECT_EQ(session->refresh_token.value, "rt-1");
  EXPECT_EQ(session->lease.user_id, "user-7");
  // The tokens are not kept in the clear.
  const auto file = wevi_test::file_text(data_dir() / "cloud_session.json");
  EXPECT_EQ(file.find("at-1"), std::string::npos);
  EXPECT_EQ(file.find("rt-1"), std::string::npos);
}

TEST_F(SignIn, EnrolmentTokenJsonAndTheTokenWords) {
  // Each row is another spelling of the same enrolment. The flag says whether the row asks for
  // JSON, and so which of the two output forms to expect.
  const struct {
    std::vector<std::string> words;
    bool json;
  } cases[] = {
      {{"login", "--token", "wvenr_x", "--json"}, true},
      {{"enroll", "wvenr_x", "--json"}, true},
      {{"login", "wvenr_x"}, false},
      {{"bind", "--enroll", "wvenr_x", "--allow-mcp"}, false},
      {{"auth", "enroll", "wvenr_x", "--json"}, true},
  };
  // The first run's id is remembered, and every later run must reuse it, since they share one data
  // directory.
  std::string first_id;
  for (const auto& c : cases) {
    script_redeem();
    auto words = c.words;
    words.insert(words.end(), {"--cloud-url", cloud_.base_url()});
    const auto r = run(words);
    ASSERT_EQ(r.status, 0) << testing::PrintToString(c.words) << r.err;
    const auto id = device_id();
    if (first_id.empty()) first_id = id;
    EXPECT_EQ(id, first_id) << "the device id is kept";
    if (c.json) {
      // The newline stands in an ordinary literal because a raw string would keep the backslash
      // and the n as two characters.
      EXPECT_EQ(r.out, R"({"device_id":")" + id +
                           R"(","email":"user@example.test","ok":true})"
                           "\n");
    } else {
      EXPECT_EQ(r.out, "[OK] Signed in Wevi CLI (test-box \xC2\xB7 " + id + ") as user@example.test.\n");
    }
    // The log grows with each pass, so the last entry is the one this run sent.
    EXPECT_EQ(json::parse(cloud_.requests_for(kRedeem).back().value("body", "")).value("enroll_token", ""), "wvenr_x");
  }
  // --allow-mcp changes nothing in what is sent in process.
  const auto all = cloud_.requests_for(kRedeem);
  // Entries 2 and 3 are the plain "login" and the "bind" rows, so this depends on the order of the
  // table. Both use the same token and device, which lets the whole bodies be compared.
  EXPECT_EQ(all[2].value("body", ""), all[3].value("body", ""));
}

TEST_F(SignIn, CloudAddressAndDeviceNameAreCleanedUp) {
  const std::string long_name(100, 'n');
  std::string wide_name;
  // Each character takes three bytes: 70 of them are 210 bytes and the expected 64 are 192, so the
  // limit must count characters and never cut one in half.
  for (int i = 0; i < 70; ++i) wide_name += "\xE6\xA1\x8C";  // 桌
  std::string wide_cut;
  for (int i = 0; i < 64; ++i) wide_cut += "\xE6\xA1\x8C";
  // A blank name and no name at all are separate rows, and both must send "test-box". The long
  // rows go from 100 and 70 characters down to 64.
  const struct {
    std::string cloud_url_suffix;  // appended to the base
    std::optional<std::string> name;
    std::string sent_name;
  } cases[] = {
      {"///", "  Office  ", "Office"}, {"", "   ", "test-box"},        {"/", long_name, std::string(64, 'n')},
      {"", wide_name, wide_cut},       {"", std::nullopt, "test-box"},
  };
  for (const auto& c : cases) {
    script_redeem();
    std::vector<std::string> words{"login", "--token", "wvenr_t", "--cloud-url",
                                   "  " + cloud_.base_url() + c.cloud_url_suffix + " "};
    if (c.name) words.insert(words.end(), {"--name", *c.name});
    const auto r = run(words);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(cloud_.requests_for(kRedeem).back().value("body", "")).value("device_name", ""), c.sent_name);
    const auto session = stored_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->cloud_base_url, cloud_.base_url());
  }
}

TEST_F(SignIn, PasswordIsSentAsTypedWithTheDevice) {
  // Only the line end is taken off, be it "\n" or "\r\n"; spaces belong to the password. Reading
  // stops after the first line, and empty input is sent as an empty password rather than refused.
  const struct {
    std::string input;
    std::string password;
  } cases[] = {
      {"  pass word \n", "  pass word "}, {"crlf\r\n", "crlf"}, {"no line end", "no line end"}, {"", ""}, {"\n", ""},
      {"first\nsecond\n", "first"},
  };
  for (const auto& c : cases) {
    script_login();
    // The blank --token must not select enrolment, and the spaces around the e-mail address are
    // dropped although those in the password are kept.
    const auto r = run({"login", "--email", "  me@example.test ", "--password-stdin", "--cloud-url", cloud_.base_url(),
                        "--json", "--token", "   "},
                       c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no prompt with --password-stdin";
    // No JSON form for the password sign-in.
    EXPECT_EQ(r.out, "[OK] Signed in Wevi CLI (test-box \xC2\xB7 " + device_id() + ") as user@example.test.\n");
    const std::string body = cloud_.requests_for(kLogin).back().value("body", "");
    EXPECT_EQ(key_order(body), (std::vector<std::string>{"email", "password", "device_id", "device_name", "os_platform",
                                                         "node_kind", "public_key_hex"}));
    const auto sent = json::parse(body);
    EXPECT_EQ(sent.value("email", ""), "me@example.test");
    // The default "?" tells a missing password field from an empty one, which two of the rows
    // expect.
    EXPECT_EQ(sent.value("password", "?"), c.password) << testing::PrintToString(c.input);
    EXPECT_EQ(sent.value("public_key_hex", ""), public_key_hex());
    EXPECT_TRUE(stored_session());
  }
}

TEST_F(SignIn, PasswordPromptGoesToStandardError) {
  script_login();
  // Without --password-stdin the prompt appears even though the input is not a terminal, and the
  // password is still read from it.
  const auto r = run({"login", "--email", " me@example.test", "--cloud-url", cloud_.base_url()}, "secret-pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The exact match also shows that nothing follows the prompt here, not even a newline. Standard
  // output stays free for the result.
  EXPECT_EQ(r.err, "Enter Wevi Cloud password for me@example.test: ");
  EXPECT_EQ(r.out.find("secret-pw"), std::string::npos);
}

TEST_F(SignIn, FailuresPrintTheCloudsTextAndStoreNothing) {
  const auto err_json = [](const json& body) { return json{{"method", "POST"}, {"status", 401}, {"json", body}}; };
  // The message comes from the reply's "error" or "message" field, or from the HTTP status when
  // the body is empty. A success status with an unusable body is reported as invalid JSON or an
  // invalid response. The QR way puts its own code in front, as in "qr_create_401: slow down".
  const struct {
    std::vector<std::string> words;
    std::string path;
    json script;
    std::string message;
  } cases[] = {
      {{"login", "--token", "wvenr_bad"}, kRedeem, err_json({{"error", "token already used"}}), "token already used"},
      {{"login", "--email", "a@b", "--password-stdin"},
       kLogin,
       err_json({{"message", "wrong password"}}),
       "wrong password"},
      {{"login", "--email", "a@b", "--password-stdin"},
       kLogin,
       json{{"method", "POST"}, {"status", 503}, {"body", ""}},
       "HTTP 503 Service Unavailable"},
      {{"login", "--token", "wvenr_bad"},
       kRedeem,
       json{{"method", "POST"}, {"json", {{"login", nullptr}}}},
       "invalid enroll redeem JSON: "},
      {{"login", "--email", "a@b", "--password-stdin"},
       kLogin,
       json{{"method", "POST"}, {"body", "{}"}},
       "invalid cloud login response: "},
      {{"login"}, kQrCreate, err_json({{"error", "slow down"}}), "qr_create_401: slow down"},
      {{"login"}, kQrCreate, json{{"method", "POST"}, {"body", "[]"}}, "invalid QR create JSON: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(reply_once(c.path, c.script));
    auto words = c.words;
    // A name is given on purpose: without one, the missing device-name.txt would prove nothing.
    words.insert(words.end(), {"--cloud-url", cloud_.base_url(), "--name", "Refused"});
    const auto r = run(words, "pw-secret-1\n");
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.words);
    EXPECT_FALSE(fs::exists(data_dir() / "device-name.txt")) << "a refused sign-in names nothing";
    EXPECT_EQ(r.out, "");
    // Only the start is compared, since the "invalid ..." messages go on with details that the
    // table leaves out.
    EXPECT_TRUE(r.err.starts_with("error: " + c.message)) << r.err;
    EXPECT_EQ(r.err.find("pw-secret-1"), std::string::npos);
    EXPECT_FALSE(fs::exists(data_dir() / "cloud_session.json"));
  }
}

// The cloud's authority key, which the granted lease is checked under, is asked for beside
// the sign-in's own request and not after its answer: while the sign-in's request is left
// unanswered, the key's request comes, and nothing is stored meanwhile.
TEST_F(SignIn, TheAuthorityKeyIsAskedForBesideTheSignIn) {
  // exec puts the program in the place of the shell that starts it. In the second command the pipe
  // supplies the password as standard input.
  const struct {
    const char* path;
    std::string command;  // for sh -c
  } cases[] = {
      {kRedeem, "exec " + program_ + " login --token wvenr_tok1 --cloud-url " + cloud_.base_url()},
      {kLogin, "echo pw-1 | exec " + program_ + " login --email a@b --password-stdin --cloud-url " + cloud_.base_url()},
  };
  constexpr const char* kAuthorityKey = "/v1/mesh/authority-pubkey";
  for (const auto& c : cases) {
    // With the sign-in left hanging, a program that waited for its answer before asking for the
    // key would never ask, and the wait below would fail.
    ASSERT_TRUE(reply_once(c.path, {{"method", "POST"}, {"mode", "never"}}));
    // Key requests from the first pass stay in the log, so the second pass has to wait for one
    // more than were there. The sign-in paths differ per row and can wait for a plain 1.
    const auto keys_before = cloud_.requests_for(kAuthorityKey).size();
    // The program runs in the background here, because the checks are about what happens while it
    // is still waiting.
    wevi_test::Peer signing_in({"sh", "-c", c.command});
    ASSERT_TRUE(signing_in.started());
    ASSERT_TRUE(cloud_.wait_requests(c.path, 1)) << signing_in.describe();
    EXPECT_TRUE(cloud_.wait_requests(kAuthorityKey, keys_before + 1)) << c.path << ": " << signing_in.describe();
    // The fixture's log is in order: the sign-in's connection was still open when the key was asked for.
    EXPECT_FALSE(cloud_.wait_closed(c.path, std::chrono::milliseconds(0))) << c.path << " was given up first";
    EXPECT_FALSE(stored_session());
  }
}

TEST_F(SignIn, UnreachableCloudIsReportedPerWay) {
  // Each way names the step that failed in its own words; the system's reason follows the prefix
  // and is not compared.
  const struct {
    std::vector<std::string> words;
    std::string prefix;
  } cases[] = {
      {{"login", "--token", "wvenr_t"}, "error: redeem enroll token failed: "},
      {{"login", "--email", "a@b", "--password-stdin"}, "error: cloud login request failed: "},
      {{"login"}, "error: QR create failed: "},
  };
  for (const auto& c : cases) {
    auto words = c.words;
    words.insert(words.end(), {"--cloud-url", cloud_.refused_base_url()});
    const auto r = run(words, "pw\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.prefix)) << r.err;
    // The error must not repeat the enrolment token given on the command line.
    EXPECT_EQ(r.err.find("wvenr_t"), std::string::npos) << r.err;
  }
}

// A cloud on another machine reached over plain http: each way of signing in refuses
// before it connects (a listener at that address, in a namespace of this test, sees
// nothing), says why and what to use instead, and stores nothing.
TEST_F(SignIn, PlainHttpToAnotherMachineIsRefusedBeforeAnythingIsSent) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  wevi_test::TcpRecorder cloud_on_lan("10.77.0.2", pair.b.name());
  ASSERT_NE(cloud_on_lan.port, 0) << cloud_on_lan.peer.describe();
  const std::string at = "10.77.0.2:" + std::to_string(cloud_on_lan.port);
  const std::vector<std::string> ways[] = {
      {"login", "--token", "wvenr_lan1"}, {"login", "--email", "a@b.test", "--password-stdin"}, {"login"}};
  for (const std::string& url : {"http://" + at, "HTTP://" + at + "/", " " + at + " ", "http://127.0.0.1@" + at}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(url + " " + testing::PrintToString(way));
      std::vector<std::string> words{"ip", "netns", "exec", pair.a.name(), program_};
      words.insert(words.end(), way.begin(), way.end());
      words.insert(words.end(), {"--cloud-url", url});
      const auto r = wevi_test::run_program(words, "pw-lan-secret\n");
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      // The message names the bare host, without port or user part, so one text fits all four
      // spellings and all three ways.
      EXPECT_EQ(r.err,
                "error: refusing to sign in over plain http to 10.77.0.2: anyone on that network could read "
                "the password or token. Use the cloud's https:// address (plain http is accepted only for "
                "localhost, 127.0.0.0/8 and ::1)\n");
      EXPECT_FALSE(fs::exists(data_dir() / "cloud_session.json"));
    }
  }
  // Counted once after all 4 x 3 = 12 runs: a single connection from any of them would make it
  // non-zero.
  EXPECT_EQ(cloud_on_lan.accepted(), 0u) << cloud_on_lan.peer.describe();
}

TEST_F(SignIn, ACloudThatRepeatsTheSecretDoesNotGetItPrinted) {
  ASSERT_TRUE(reply_once(kLogin, {{"method", "POST"}, {"status", 400}, {"json", {{"error", "bad hunter22"}}}}));
  ASSERT_TRUE(reply_once(kRedeem, {{"method", "POST"}, {"status", 400}, {"json", {{"error", "bad wvenr_zz9"}}}}));
  const auto a = run({"login", "--email", "a@b", "--password-stdin", "--cloud-url", cloud_.base_url()}, "hunter22\n");
  // Just the secret is replaced, and the rest of the cloud's text is still shown: "bad hunter22"
  // becomes "bad <redacted>".
  EXPECT_EQ(a.err, "error: bad <redacted>\n");
  const auto b = run({"login", "--token", "wvenr_zz9", "--cloud-url", cloud_.base_url()});
  EXPECT_EQ(b.err, "error: bad <redacted>\n");
}

// The QR way: what it shows, how it polls, when it ends.
class QrSignIn : public SignIn {
 protected:
  // The id in this path must match the qr_id that script_create hands out, or the polls would miss
  // the queued replies.
  std::string status_path() const { return "/v1/auth/qr/qr-77/status"; }
  void script_create() {
    // The secret contains "/" and "+" so that the query has to escape them. An expiry of 1 ms
    // after the epoch is long past, yet these sign-ins go on, so that value alone must not end the
    // polling.
    ASSERT_TRUE(reply_once(
        kQrCreate, {{"method", "POST"}, {"json", {{"qr_id", "qr-77"}, {"secret", "s3cr3t/+"}, {"expires_at_ms", 1}}}}));
  }
  // Replies are used in the order they are queued, each for the given number of polls.
  void script_status(const json& reply, int times = 1) {
    ASSERT_TRUE(reply_once(status_path(), {{"json", reply}, {"times", times}}));
  }
};

TEST_F(QrSignIn, ScannedThriceThenConfirmed) {
  script_create();
  script_status({{"status", "pending"}});
  script_status({{"status", "scanned"}, {"scanner_email", "phone@example.test"}}, 3);
  script_status({{"status", "confirmed"}, {"login", login_reply("at-qr", "rt-qr")}});
  // --password-stdin without an e-mail address still leads to the QR way, and the slash added to
  // the address must not reach the link or the session.
  const auto r = run({"login", "--cloud-url", cloud_.base_url() + "/", "--password-stdin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto id = device_id();
  const auto pk = public_key_hex();
  const std::string link = "weviremote://qrlogin?v=1&id=qr-77&n=";
  const auto at = r.out.find(link);
  ASSERT_NE(at, std::string::npos) << r.out;
  // The test cannot know this value beforehand, so it takes the 32 characters from the output and
  // builds the expected link around them.
  const std::string nonce = r.out.substr(at + link.size(), 32);
  EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{32}"))) << nonce;
  const std::string full_link = link + nonce + "&dev=" + id + "&name=test-box&os=linux&pk=" + pk +
                                "&lan=&cid=qr-77&cloud=" + wevi_proto::url::percent_encode(cloud_.base_url());
  // The frame is 68 columns wide inside: the title line fills it with 2 spaces, 38 characters of
  // text and 28 spaces.
  const std::string rule = [] {
    std::string s;
    for (int i = 0; i < 68; ++i) s += "\xE2\x94\x80";
    return s;
  }();
  // The code is computed from the public key and the QR id, and the link carries both. The screen
  // shows it split after the third character.
  const std::string sas = wevi_cli::auth::compute_cli_sas_code_6(pk, "qr-77");
  const std::string head = "\xE2\x95\xAD" + rule + "\xE2\x95\xAE\n" +
                           "\xE2\x94\x82  Wevi CLI Zero-Password QR Code Sign-In" + std::string(28, ' ') +
                           "\xE2\x94\x82\n" + "\xE2\x95\xB0" + rule + "\xE2\x95\xAF\n" + "  Device Name : test-box\n" +
                           "  Device ID   : " + id + " (Peer ID: " + wevi_proto::cloud::derive_peer_code(id) + ")\n" +
                           "  SAS Code    : " + sas.substr(0, 3) + "-" + sas.substr(3) + "\n" +
                           "  Pairing URI : " + full_link + "\n";
  // The expected code is drawn from the link read off the output, so the picture and the printed
  // address must agree.
  const auto qr = wevi_cli::auth::render_cli_qr_half_blocks(full_link);
  ASSERT_TRUE(qr);
  const std::string expected =
      head + "\n" + *qr + "\n" +
      "\nOpen Wevi Zivara on your signed-in phone or PC -> Scan QR / Paste Pairing URI to authorize (valid 3m)...\n" +
      "  [Scanned] phone@example.test \xE2\x80\x94 please tap Confirm on your device...\n" +
      "  [Confirmed] Signed in Wevi CLI (test-box) as user@example.test. Run 'wevi-remote remote devices' to list "
      "hosts!\n";
  // Comparing the entire output shows that three "scanned" replies print a single [Scanned] line.
  EXPECT_EQ(r.out, expected);
  // The create body, and the secret only in the status query.
  const std::string body = cloud_.requests_for(kQrCreate).at(0).value("body", "");
  EXPECT_EQ(key_order(body),
            (std::vector<std::string>{"device_id", "device_name", "os_platform", "node_kind", "public_key_hex"}));
  const auto polls = cloud_.requests_for(status_path());
  // One pending, three scanned and one confirmed reply make five polls, and none may follow the
  // confirmation.
  ASSERT_EQ(polls.size(), 5u);
  // "s3cr3t/+" is escaped to "s3cr3t%2F%2B"; a bare "+" in a query could be read as a space.
  for (const auto& p : polls) EXPECT_EQ(p.value("query", ""), "secret=s3cr3t%2F%2B");
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
  const auto session = stored_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->access_token.value, "at-qr");
  EXPECT_EQ(session->cloud_base_url, cloud_.base_url());
}

TEST_F(QrSignIn, LoginWithAnyStatusCompletesAndExpiredEndsAtOnce) {
  // A status of -1 is a mark for this loop, not an exit status: such a row gets a second,
  // "expired" reply, and the program must then exit with 1 like the row before it.
  const struct {
    json reply;
    int status;
    std::string last_line;
  } cases[] = {
      {{{"status", "scanned"}, {"login", login_reply()}},
       0,
       "  [Confirmed] Signed in Wevi CLI (test-box) as user@example.test. Run 'wevi-remote remote devices' to list "
       "hosts!"},
      {{{"status", "expired"}}, 1, ""},
      {{{"status", "scanned"}}, -1, ""},  // then expired below
  };
  for (const auto& c : cases) {
    script_create();
    script_status(c.reply);
    if (c.status == -1) script_status({{"status", "expired"}});
    const auto started = std::chrono::steady_clock::now();
    const auto r = run({"login", "--cloud-url", cloud_.base_url()});
    const auto took = std::chrono::steady_clock::now() - started;
    // The limit is far below the three minutes the program announces, so waiting out the full time
    // would fail here.
    EXPECT_LT(took, std::chrono::seconds(60));
    if (c.status == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.ends_with(c.last_line + "\n")) << r.out;
      // A reply that carries the session while scanned also announces the scan.
      EXPECT_NE(r.out.find("  [Scanned] authorized device \xE2\x80\x94"), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "error: QR sign-in challenge expired; re-run 'wevi-remote login'\n");
      EXPECT_EQ(r.out.find("[Confirmed]"), std::string::npos);
    }
  }
}

// Four polls bring nothing usable: an HTTP 500, a body that is not JSON, a closed connection and
// the status "approved" without a session. Each must be followed by another poll until the fifth
// reply brings the login.
TEST_F(QrSignIn, FailedPollsAreDroppedSilently) {
  script_create();
  ASSERT_TRUE(reply_once(status_path(), {{"status", 500}, {"json", {{"error", "boom"}}}}));
  ASSERT_TRUE(reply_once(status_path(), {{"body", "not json"}}));
  ASSERT_TRUE(reply_once(status_path(), {{"mode", "close"}}));
  script_status({{"status", "approved"}});
  script_status({{"status", "confirmed"}, {"login", login_reply()}});
  // A blank token is no token: without an e-mail address the QR way runs.
  const auto r = run({"login", "--token", " \t ", "--cloud-url", cloud_.base_url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(cloud_.requests_for("/v1/mesh/devices/enroll-redeem").empty());
  EXPECT_EQ(r.out.find("boom"), std::string::npos);
  // No reply said "scanned", so the sign-in must complete without announcing a scan.
  EXPECT_EQ(r.out.find("[Scanned]"), std::string::npos);
}

TEST_F(SignIn, StatusShowsTheSignedInAccount) {
  script_redeem();
  ASSERT_EQ(run({"login", "--token", "wvenr_t", "--cloud-url", cloud_.base_url() + "/"}).status, 0);
  // Taken after the sign-in and before the status commands, so any request those make raises the
  // total.
  const auto sign_in_requests = cloud_.requests_for().size();
  const auto text = run({"login", "--status"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "Controller CLI : Signed in as user@example.test (" + cloud_.base_url() + ")\n");
  const auto status_json = run({"auth", "status", "--json"});
  // dump() writes the keys in sorted order without spaces, so this fixes the exact text of the
  // report and not only its values.
  EXPECT_EQ(status_json.out, json({{"agent_installed", false},
                                   {"controller_data_dir", data_dir().string()},
                                   {"controller_email", "user@example.test"},
                                   {"controller_signed_in", true},
                                   {"controller_user_id", "user-7"},
                                   {"ok", true}})
                                     .dump() +
                                 "\n");
  // A status report sends nothing.
  EXPECT_EQ(cloud_.requests_for().size(), sign_in_requests);
}

}  // namespace
