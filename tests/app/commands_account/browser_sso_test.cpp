// Single sign-on with a real browser: a test `xdg-open` on PATH runs Debian's
// chromium headless (a profile of its own, its own session so that it is
// ended by its process group's id) on the ticket's page, which the test cloud
// serves; the page calls the application's wake-up listener, then approves;
// the next poll signs in.
#include <signal.h>

#include "account_test.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace wevi_test::account_commands;

bool have_chromium() { return std::filesystem::exists("/usr/bin/chromium"); }

class BrowserSso : public AccountTest {
 protected:
  void SetUp() override {
    if (!have_chromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
    AccountTest::SetUp();
    if (HasFatalFailure()) return;
    const auto opener = dir_.path() / "xdg-open";
    write_file(opener,
               "#!/bin/sh\n"
               "setsid /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run "
               "--user-data-dir='" +
                   (dir_.path() / "profile").string() + "' \"$1\" >'" + (dir_.path() / "chromium.log").string() +
                   "' 2>&1 &\n"
                   "echo $! > '" +
                   pid_file().string() + "'\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    path_.set("PATH", dir_.path().string() + ":" + std::getenv("PATH"));
  }
  void TearDown() override {
    if (const auto pid = read_file(pid_file())) {
      const pid_t p = static_cast<pid_t>(std::stol(*pid));
      ::kill(-p, SIGTERM);  // the browser's own process group, by its id
      if (!wevi_test::wait_until([&] { return ::kill(p, 0) != 0; }, std::chrono::seconds(10))) ::kill(-p, SIGKILL);
    }
    if (have_chromium()) AccountTest::TearDown();
  }
  std::filesystem::path pid_file() const { return dir_.path() / "chromium.pid"; }
  std::string poll_status(const std::string& ticket) {
    return ok(stage.call("poll_control_app_sso_login", {{"ticketId", ticket}})).value("status", "");
  }

  wevi_test::TempDir dir_;
  wevi_test::ScopedEnv path_;
};

TEST_F(BrowserSso, ThePageWakesTheApplicationAndTheApprovalSignsIn) {
  const json started = ok(stage.call("start_control_app_sso_login", {{"cloudUrl", cloud.base_url()}}));
  const std::string ticket = started.at("ticket_id");
  ASSERT_EQ(started.at("status"), "pending");
  EXPECT_EQ(poll_status(ticket), "pending") << "nothing approved yet";

  const std::string approve = "/v1/auth/app-sso/" + ticket + "/approve";
  ASSERT_TRUE(cloud.wait_requests(approve, 1, std::chrono::seconds(120)))
      << read_file(dir_.path() / "chromium.log").value_or("no browser log");
  const auto approvals = cloud.requests_for(approve);
  EXPECT_EQ(approvals.at(0).at("query"), "woke=true") << "the page reached the wake-up listener first";
  EXPECT_TRUE(wevi_test::wait_until([&] { return focused.load() == 1; })) << "the window came forward";

  const json done = ok(stage.call("poll_control_app_sso_login", {{"ticketId", ticket}}));
  EXPECT_EQ(done.at("status"), "approved");
  ASSERT_TRUE(done.at("session").is_object()) << done.dump();
  EXPECT_EQ(done.at("session").at("signed_in"), true);
  EXPECT_EQ(done.at("session").at("email"), "user@example.test");
  EXPECT_TRUE(account().signed_in);
  EXPECT_TRUE(data_file("cloud_session.json"));
  EXPECT_EQ(focused.load(), 2) << "and once more on the approval";
  EXPECT_EQ(poll_status(ticket), "cancelled") << "the flow ended";
}

}  // namespace
