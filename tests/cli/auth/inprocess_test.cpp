// The sign-in commands run in this process with settings of the test's own: the QR
// challenge's lifetime and pause, the default cloud, and the agent's system-wide folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "auth_session.hpp"
#include "cli/auth/agent_session.hpp"
#include "cli/auth/auth.hpp"
#include "zivara/rt/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using wevi_cli::auth::AuthContext;

// A file standing in for a standard stream.
class Capture {
 public:
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* file() const { return f_; }
  std::string text() const {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

class InProcess : public wevi_test::AuthSession {
 protected:
  InProcess() {
    vars_ = {{"USER", "tester"}, {"DISPLAY", ":5"}, {"HOME", home().string()}, {"HOSTNAME", "inproc"}};
    fs::create_directory(root_.path() / "etc-agent");
  }
  fs::path system_agent_dir() const { return root_.path() / "etc-agent"; }

  int run_command(wevi_cli::args::AuthCommand command) {
    AuthContext ctx;
    ctx.data_dir = data_dir();
    ctx.env = [vars = vars_](const char* name) -> std::optional<std::string> {
      const auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    ctx.agent_search = {};
    ctx.agent_search.system_dirs.clear();
    ctx.settings = settings_;
    ctx.settings.system_agent_dir = system_agent_dir();
    ctx.out = out_.file();
    ctx.err = err_.file();
    return wevi_cli::auth::run_auth(std::move(ctx), std::move(command), runtime_.executor());
  }
  static wevi_cli::args::auth::Login qr_login(const std::string& cloud) {
    wevi_cli::args::auth::Login login;
    login.cloud_url = cloud;
    return login;
  }
  void script_create() {
    ASSERT_TRUE(reply_once("/v1/auth/qr/create",
                           {{"method", "POST"}, {"json", {{"qr_id", "q1"}, {"secret", "s"}, {"expires_at_ms", 0}}}}));
  }
  static constexpr const char* kStatus = "/v1/auth/qr/q1/status";

  std::map<std::string, std::string> vars_;
  wevi_cli::auth::AuthSettings settings_;
  Capture out_, err_;
  wevi_zivara::rt::Runtime runtime_{2};
};

TEST_F(InProcess, QrChallengeExpiresAfterItsLifetimeWithPausedPolls) {
  settings_.qr_lifetime = 1500ms;
  settings_.qr_poll_pause = 300ms;
  script_create();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_command(qr_login(cloud_.base_url())), 1);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(err_.text(), "error: QR sign-in challenge expired; re-run 'wevi-remote login'\n");
  // Polls one at a time, each after its pause: at most lifetime / pause of them.
  const auto polls = cloud_.requests_for(kStatus);
  EXPECT_GE(polls.size(), 1u);
  EXPECT_LE(polls.size(), 5u);
  EXPECT_FALSE(stored_session());
}

TEST_F(InProcess, APollThatHangsIsCutAtTheDeadline) {
  settings_.qr_lifetime = 1500ms;
  settings_.qr_poll_pause = 100ms;
  script_create();
  ASSERT_TRUE(cloud_.reply(kStatus, {{"mode", "never"}}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_command(qr_login(cloud_.base_url())), 1);
  // The cloud client alone would wait 8 s per attempt, twice.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_EQ(err_.text(), "error: QR sign-in challenge expired; re-run 'wevi-remote login'\n");
  EXPECT_TRUE(cloud_.wait_closed(kStatus)) << "the hanging poll is abandoned";
}

TEST_F(InProcess, AnUnreachableCloudWhilePollingShowsNothingUntilTheExpiry) {
  settings_.qr_lifetime = 1200ms;
  settings_.qr_poll_pause = 200ms;
  script_create();
  ASSERT_TRUE(cloud_.reply(kStatus, {{"mode", "close"}}));
  EXPECT_EQ(run_command(qr_login(cloud_.base_url())), 1);
  const auto out = out_.text();
  EXPECT_TRUE(out.ends_with("to authorize (valid 3m)...\n")) << out;
  EXPECT_EQ(err_.text(), "error: QR sign-in challenge expired; re-run 'wevi-remote login'\n");
}

TEST_F(InProcess, ABlankCloudAddressMeansTheDefaultCloud) {
  settings_.default_cloud_base = cloud_.base_url();
  for (const std::string blank : {" /// ", "", "  "}) {
    ASSERT_TRUE(
        reply_once("/v1/mesh/devices/enroll-redeem", {{"method", "POST"}, {"json", {{"login", login_reply()}}}}));
    wevi_cli::args::auth::Login login;
    login.token = "wvenr_d";
    login.cloud_url = blank;
    EXPECT_EQ(run_command(login), 0) << err_.text();
    const auto session = stored_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->cloud_base_url, cloud_.base_url());
  }
  EXPECT_EQ(cloud_.requests_for("/v1/mesh/devices/enroll-redeem").size(), 3u);
}

TEST_F(InProcess, SignOutClearsWhatItShould) {
  const auto home_agent = home() / ".config" / "wevi-remote-agent";
  const auto session_json = [&] {
    return json({{"cloud_base_url", "b"},
                 {"access_token", "a"},
                 {"lease", cloud_.sign_lease(std::string(64, 'c'), "u")}})
        .dump();
  };
  const auto prepare = [&] {
    fs::create_directories(home_agent);
    fs::create_directories(data_dir());
    wevi_test::write_file(system_agent_dir() / "cloud_session.json", session_json());
    wevi_test::write_file(home_agent / "cloud_session.json", session_json());
    wevi_test::write_file(data_dir() / "account.json", "{}");
    auto session = wevi_cli::auth::read_agent_session(home_agent);
    ASSERT_TRUE(session);
    ASSERT_TRUE(wevi_zivara::cloud::save_cloud_session(data_dir(), *session));
  };
  const struct {
    bool controller_only, json, home;
    bool agent_files_gone;
  } cases[] = {
      {false, false, true, true},
      {true, false, true, false},
      {false, true, true, true},
      {false, false, false, true},  // the system folder only; HOME's left alone
  };
  for (const auto& c : cases) {
    prepare();
    if (!c.home) vars_.erase("HOME");
    wevi_cli::args::auth::Logout logout;
    logout.controller_only = c.controller_only;
    logout.json = c.json;
    EXPECT_EQ(run_command(logout), 0);
    EXPECT_FALSE(fs::exists(data_dir() / "cloud_session.json"));
    EXPECT_FALSE(fs::exists(data_dir() / "account.json"));
    EXPECT_FALSE(wevi_zivara::cloud::active_cloud_lease());
    EXPECT_EQ(fs::exists(system_agent_dir() / "cloud_session.json"), !c.agent_files_gone);
    EXPECT_EQ(fs::exists(home_agent / "cloud_session.json"), !c.agent_files_gone || !c.home);
    vars_["HOME"] = home().string();
  }
  EXPECT_EQ(out_.text(),
            "Signed out local Wevi CLI session.\nSigned out local Wevi CLI session.\n"
            "{\"ok\":true,\"signed_out\":true}\nSigned out local Wevi CLI session.\n");
  // A folder in the session file's place is left alone.
  fs::remove(system_agent_dir() / "cloud_session.json");
  fs::create_directories(system_agent_dir() / "cloud_session.json" / "inner");
  EXPECT_EQ(run_command(wevi_cli::args::auth::Logout{}), 0);
  EXPECT_TRUE(fs::exists(system_agent_dir() / "cloud_session.json" / "inner"));
}

}  // namespace
