// The password prompt on a terminal: nothing typed is echoed, and echo comes back however
// the prompt ends.
#include <gtest/gtest.h>

#include <csignal>

#include "auth_session.hpp"

namespace {

using nlohmann::json;

// Runs the login command through a Python script and checks the JSON report it prints on terminal
// echo, exit status and output. The helper hands over the mode and cloud address, and the test
// walks four endings: success, a refused connection and two signals. One login reply is queued for
// all four, as only the first run is expected to deliver its password.
class PasswordPrompt : public wevi_test::AuthSession {
 protected:
  json answer(const std::string& mode, const std::string& cloud) {
    const auto r = wevi_test::run_program({"python3", PTY_PROMPT_SCRIPT, mode, WEVI_REMOTE_PATH, "login", "--email",
                                           "me@example.test", "--cloud-url", cloud},
                                          "");
    EXPECT_EQ(r.status, 0) << r.err;
    // Parsing without exceptions turns bad output into a value that fails the caller's is_object()
    // check.
    return json::parse(r.out, nullptr, false);
  }
};

TEST_F(PasswordPrompt, EchoIsOffWhileTypingAndBackAfterwards) {
  ASSERT_TRUE(reply_once("/v1/auth/login", {{"method", "POST"}, {"json", login_reply()}}));
  const struct {
    std::string mode;
    std::string cloud;
    int status;
    std::string says;
  } cases[] = {
      {"type:Tr0ub4dor&3", cloud_.base_url(), 0, "[OK] Signed in Wevi CLI"},
      {"type:Tr0ub4dor&3", cloud_.refused_base_url(), 1, "error: cloud login request failed: "},
      {"signal:" + std::to_string(SIGTERM), cloud_.base_url(), -SIGTERM, ""},
      {"signal:" + std::to_string(SIGINT), cloud_.base_url(), -SIGINT, ""},
  };
  for (const auto& c : cases) {
    const auto r = answer(c.mode, c.cloud);
    ASSERT_TRUE(r.is_object()) << c.mode;
    EXPECT_TRUE(r.value("echo_before", false));
    EXPECT_FALSE(r.value("echo_during", true)) << c.mode;
    EXPECT_TRUE(r.value("echo_after", false)) << c.mode;
    // A negative status means ended by that signal, so SIGTERM gives -15; 999 makes a missing
    // field fail.
    EXPECT_EQ(r.value("status", 999), c.status) << c.mode << r.dump();
    const std::string out = r.value("output", "");
    EXPECT_TRUE(out.starts_with("Enter Wevi Cloud password for me@example.test: ")) << out;
    EXPECT_EQ(out.find("Tr0ub4dor"), std::string::npos) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  const auto sent = cloud_.requests_for("/v1/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].value("body", "")).value("password", ""), "Tr0ub4dor&3");
}

}  // namespace
