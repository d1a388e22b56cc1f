// The hand-over to the agent program on a headless computer, with a test agent beside a
// link to the real executable; and which agent programs are trusted at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "auth_session.hpp"
#include "cli/auth/agent_session.hpp"
#include "cli/auth/device.hpp"
#include "proto/json/record.hpp"
#include "support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using wevi_cli::auth::AgentSearch;
using wevi_cli::auth::find_sibling_agent_binary;
using wevi_test::file_text;
using wevi_test::write_file;

// A headless run: no display, so a found agent takes the sign-in over.
class AgentSignIn : public wevi_test::AuthSession {
 protected:
  AgentSignIn() {
    fs::create_directory(bin());
    fs::create_directory(log());
    // The executable finds the agent beside itself, in a folder of the test's own.
    wevi_test::place_program(WEVI_REMOTE_PATH, bin() / "wevi-remote");
    program_ = (bin() / "wevi-remote").string();
    install_agent(bin());
    env_.unset("DISPLAY");
    env_.set("AGENT_LOG", log().string());
    env_.unset("AGENT_EXIT");
    env_.unset("AGENT_SESSION");
  }
  fs::path bin() const { return root_.path() / "bin"; }
  fs::path log() const { return root_.path() / "log"; }
  static void install_agent(const fs::path& dir) {
    fs::copy_file(TEST_AGENT_SCRIPT, dir / "wevi-remote-agent", fs::copy_options::overwrite_existing);
    fs::permissions(dir / "wevi-remote-agent", fs::perms(0755));
  }
  std::vector<std::string> agent_argv() const {
    std::vector<std::string> out;
    std::string all = file_text(log() / "argv");
    for (std::size_t at = 0; at < all.size();) {
      const auto end = all.find('\n', at);
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // The session the agent leaves on the test cloud, as its file holds it.
  std::string agent_session_file(const std::string& access = "agent-at", bool expired = false) {
    const json session = {{"cloud_base_url", cloud_.base_url()},
                          {"access_token", access},
                          {"refresh_token", "agent-rt"},
                          {"lease", cloud_.sign_lease(std::string(64, 'b'), "agent-user", expired)}};
    const auto path = root_.path() / "agent_session.json";
    write_file(path, session.dump(2));
    env_.set("AGENT_SESSION", path.string());
    return path.string();
  }
};

TEST_F(AgentSignIn, ArgumentsAndInputGoToTheAgentAndItsSessionIsCopied) {
  agent_session_file();
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> argv;
  } cases[] = {
      {{"login", "--token", " wvenr_a ", "--name", " N ", "--email", "e@x", "--password-stdin", "--cloud-url", "u/",
        "--allow-mcp"},
       {"enroll", "--token", " wvenr_a ", "--name", " N ", "--email", "e@x", "--password-stdin", "--cloud-url", "u/",
        "--allow-mcp"}},
      {{"bind"}, {"bind"}},
      {{"enroll", "wvenr_b", "--json"}, {"enroll", "--token", "wvenr_b"}},
      {{"login", "--token", "  "}, {"enroll", "--token", "  "}},
  };
  for (const auto& c : cases) {
    fs::remove(data_dir() / "cloud_session.json");
    const auto r = run(c.words, "typed input\n");
    ASSERT_EQ(r.status, 0) << testing::PrintToString(c.words) << r.err;
    EXPECT_EQ(agent_argv(), c.argv);
    EXPECT_EQ(file_text(log() / "stdin"), "typed input\n");
    const auto session = stored_session();
    ASSERT_TRUE(session) << testing::PrintToString(c.words);
    EXPECT_EQ(session->access_token.value, "agent-at");
    EXPECT_EQ(session->lease.user_id, "agent-user");
    // Kept with the key its lease was checked under, for every later user of the session.
    EXPECT_EQ(file_text(data_dir() / "cloud_authority_pubkey.txt"), cloud_.authority_pubkey_hex());
  }
  // The command line itself asks the cloud only for its authority key, without credentials.
  for (const auto& request : cloud_.requests_for()) {
    EXPECT_EQ(request.value("path", ""), "/v1/mesh/authority-pubkey");
    EXPECT_FALSE(request["headers"].contains("authorization"));
  }
}

TEST_F(AgentSignIn, WhenTheAgentTakesOver) {
  const struct {
    std::vector<std::pair<const char*, std::string>> set;
    std::vector<const char*> unset;
    std::vector<std::string> extra;
    bool agent;
  } cases[] = {
      {{}, {}, {}, true},                  // no display
      {{{"DISPLAY", ""}}, {}, {}, false},  // an empty display is set
      {{{"WAYLAND_DISPLAY", "w"}}, {}, {}, false},
      {{{"DISPLAY", ":1"}, {"SUDO_USER", ""}}, {}, {}, true},  // set, even empty
      {{{"DISPLAY", ":1"}, {"USER", "root"}}, {}, {}, true},
      {{{"DISPLAY", ":1"}}, {}, {"--agent"}, true},
      {{{"DISPLAY", ":1"}}, {}, {"--server"}, true},
      {{}, {}, {"--controller"}, false},
      {{{"USER", "root"}}, {}, {"--controller-only", "--agent"}, false},
  };
  for (const auto& c : cases) {
    wevi_test::ScopedEnv env;
    for (const auto& [name, value] : c.set) env.set(name, value);
    fs::remove(log() / "argv");
    std::vector<std::string> words{"login", "--token", "wvenr_w", "--cloud-url", cloud_.base_url()};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    ASSERT_TRUE(
        reply_once("/v1/mesh/devices/enroll-redeem", {{"method", "POST"}, {"json", {{"login", login_reply()}}}}));
    const auto r = run(words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::exists(log() / "argv"), c.agent) << testing::PrintToString(c.extra) << c.set.size();
    cloud_.script({{"cmd", "clear"}});
  }
}

TEST_F(AgentSignIn, TheAgentsOutcome) {
  const auto session_path = agent_session_file();
  // A failing agent: its status, nothing copied.
  env_.set("AGENT_EXIT", "3");
  EXPECT_EQ(run({"bind"}).status, 3);
  EXPECT_FALSE(fs::exists(data_dir() / "cloud_session.json"));
  env_.unset("AGENT_EXIT");
  // As root the agent keeps its session system-wide: nothing copied.
  {
    wevi_test::ScopedEnv root;
    root.set("USER", "root");
    EXPECT_EQ(run({"bind"}).status, 0);
    EXPECT_FALSE(fs::exists(data_dir() / "cloud_session.json"));
  }
  // A session that is not the record, or with sealed tokens, is not taken over.
  for (const std::string& bad : {std::string("{\"cloud_base_url\":1}"), std::string("not json"),
                                 json({{"cloud_base_url", "x"},
                                       {"access_token", "enc:v1:abc"},
                                       {"lease", cloud_.sign_lease(std::string(64, 'b'), "u")}})
                                     .dump()}) {
    write_file(session_path, bad);
    EXPECT_EQ(run({"bind"}).status, 0);
    EXPECT_FALSE(fs::exists(data_dir() / "cloud_session.json")) << bad;
  }
  // A lease that fails its check is not taken over, and the run says so.
  for (const bool expired : {true, false}) {
    if (!expired) ASSERT_TRUE(cloud_.script({{"cmd", "lease"}, {"bad_signature", true}}));
    agent_session_file("agent-at", expired);
    ASSERT_TRUE(cloud_.script({{"cmd", "lease"}}));
    const auto r = run({"bind"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("warning: the agent's sign-in was not taken over: the cloud's device lease was refused: "),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(data_dir() / "cloud_session.json"));
  }
  // An agent that does not leave a session.
  env_.unset("AGENT_SESSION");
  fs::remove_all(home() / ".config");
  EXPECT_EQ(run({"bind"}).status, 0);
  EXPECT_FALSE(fs::exists(data_dir() / "cloud_session.json"));
}

TEST_F(AgentSignIn, AnAgentThatCannotStart) {
  write_file(bin() / "wevi-remote-agent", "#!/nonexistent/interpreter\n");
  const auto r = run({"bind"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: failed to launch " + (bin() / "wevi-remote-agent").string() + ": No such file or directory\n");
}

TEST_F(AgentSignIn, StatusRunsTheAgentsOwnReportInTextOnly) {
  const auto text = run({"login", "--status"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "Controller CLI : Not signed in (run 'wevi-remote login')\nAgent : status of the test agent\n");
  EXPECT_EQ(agent_argv(), std::vector<std::string>{"status"});
  fs::remove(log() / "argv");
  const auto js = run({"bind", "--status", "--json"});
  EXPECT_EQ(json::parse(js.out).value("agent_installed", false), true);
  EXPECT_FALSE(fs::exists(log() / "argv"));
}

TEST_F(AgentSignIn, UntrustedAgentProgramsAreNotRun) {
  const auto agent = bin() / "wevi-remote-agent";
  const struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"group-writable", [&] { fs::permissions(agent, fs::perms(0775)); }},
      {"writable by others", [&] { fs::permissions(agent, fs::perms(0757)); }},
      {"not executable", [&] { fs::permissions(agent, fs::perms(0644)); }},
      {"owned by another user", [&] { ASSERT_EQ(::chown(agent.c_str(), 4321, 4321), 0); }},
      {"in a folder others may write", [&] { fs::permissions(bin(), fs::perms(0777)); }},
      {"a directory",
       [&] {
         fs::remove(agent);
         fs::create_directory(agent);
       }},
  };
  const std::string redeem = "/v1/mesh/devices/enroll-redeem";
  for (const auto& c : cases) {
    c.spoil();
    fs::remove(log() / "argv");
    ASSERT_TRUE(reply_once(redeem, {{"method", "POST"}, {"json", {{"login", login_reply()}}}}));
    const auto before = cloud_.requests_for(redeem).size();
    const auto r = run({"login", "--token", "wvenr_u", "--cloud-url", cloud_.base_url()});
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_FALSE(fs::exists(log() / "argv")) << c.what;
    EXPECT_EQ(cloud_.requests_for(redeem).size(), before + 1) << c.what << ": signed in here";
    fs::remove_all(agent);
    install_agent(bin());
    fs::permissions(bin(), fs::perms(0755));
  }
}

// The search itself, over folders of the test's own.
TEST(AgentSearchOrder, FirstTrustedCandidateWins) {
  wevi_test::TempDir root;
  const auto make = [&](const std::string& dir) {
    fs::create_directories(root / dir);
    fs::permissions(root / dir, fs::perms(0755));
    write_file(root / dir / "wevi-remote-agent", "#!/bin/sh\n");
    fs::permissions(root / dir / "wevi-remote-agent", fs::perms(0755));
    return root / dir / "wevi-remote-agent";
  };
  AgentSearch search;
  search.exe_dir = root / "exe";
  search.system_dirs = {root / "local", root / "usr"};
  search.home = root / "home";
  fs::create_directories(root / "exe");
  EXPECT_EQ(find_sibling_agent_binary(search), std::nullopt);
  const auto in_home = make("home/.local/bin");
  EXPECT_EQ(find_sibling_agent_binary(search), in_home);
  search.as_root = true;
  EXPECT_EQ(find_sibling_agent_binary(search), std::nullopt) << "as root HOME is not looked at";
  search.as_root = false;
  const auto in_usr = make("usr");
  EXPECT_EQ(find_sibling_agent_binary(search), in_usr);
  const auto in_local = make("local");
  EXPECT_EQ(find_sibling_agent_binary(search), in_local);
  const auto beside = make("exe");
  EXPECT_EQ(find_sibling_agent_binary(search), beside);
  // A link is followed; its target's folder must be safe too.
  fs::remove(beside);
  fs::create_symlink(in_usr, beside);
  EXPECT_EQ(find_sibling_agent_binary(search), beside);
  fs::permissions(root / "usr", fs::perms(0777));
  EXPECT_EQ(find_sibling_agent_binary(search), in_local);
  // PATH is not consulted.
  wevi_test::ScopedEnv env;
  env.set("PATH", (root / "path").string());
  make("path");
  search.exe_dir.reset();
  search.system_dirs.clear();
  search.home.reset();
  EXPECT_EQ(find_sibling_agent_binary(search), std::nullopt);
}

// What is read from the agent's folder (whether its lease checks out is the sign-in's
// question, above).
TEST(AgentSessionImport, OnlyAPlainPrivateRecordIsTaken) {
  wevi_test::TempDir root;
  const auto agent_dir = root / "agent";
  fs::create_directory(agent_dir);
  const json lease = {{"lease_id", "l"},
                      {"user_id", "u"},
                      {"email", "e@x"},
                      {"device_id", "d"},
                      {"node_kind", "linux_desktop"},
                      {"display_name", "D"},
                      {"os_platform", "linux"},
                      {"public_key_hex", std::string(64, 'a')},
                      {"issued_at_ms", 1},
                      {"expires_at_ms", 2},
                      {"signature_hex", std::string(128, '0')}};
  const json good = {
      {"cloud_base_url", "https://c.example"}, {"access_token", "a"}, {"refresh_token", "r"}, {"lease", lease}};
  const struct {
    std::string text;
    bool taken;
  } cases[] = {
      {good.dump(), true},
      {json({{"cloud_base_url", "b"}, {"access_token", "a"}, {"lease", lease}}).dump(), true},
      {json({{"cloud_base_url", "b"}, {"access_token", " a"}, {"lease", lease}}).dump(), false},
      {json({{"cloud_base_url", "b"}, {"access_token", "a"}, {"refresh_token", "enc:v1:x"}, {"lease", lease}}).dump(),
       false},
      {json({{"cloud_base_url", "b"}, {"access_token", "a"}}).dump(), false},
      {"\xff\xfe", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(agent_dir / "cloud_session.json", c.text);
    const auto read = wevi_cli::auth::read_agent_session(agent_dir);
    EXPECT_EQ(read.has_value(), c.taken) << c.text;
    if (read) {
      const auto expected = wevi_proto::json::read_text<wevi_zivara::cloud::PersistedCloudSession>(c.text);
      ASSERT_TRUE(expected);
      EXPECT_EQ(*read, *expected);
    }
  }
  // Another user's file is refused.
  write_file(agent_dir / "cloud_session.json", good.dump());
  ASSERT_EQ(::chown((agent_dir / "cloud_session.json").c_str(), 4321, 4321), 0);
  EXPECT_FALSE(wevi_cli::auth::read_agent_session(agent_dir));
}

}  // namespace
