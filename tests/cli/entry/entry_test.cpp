// The executable's command line, run as a program: mode choice, help and version,
// rejected command lines, the `mcp` commands and the sign-in commands' entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/args/help.hpp"
#include "proto/policy/runtime_version.hpp"
#include "support/mcp_port.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using wevi_test::ProgramRun;

// A temporary HOME and data directory (not made yet) for each run.
class CliEntry : public testing::Test {
 protected:
  CliEntry() {
    fs::create_directory(home_.path() / "home");
    env_.set("HOME", (home_.path() / "home").string());
    use_data_dir("data");
  }
  void use_data_dir(const std::string& name) {
    data_dir_ = home_.path() / name;
    env_.set("WEVI_ZIVARA_DATA_DIR", data_dir_.string());
  }
  const fs::path& data_dir() const { return data_dir_; }
  ProgramRun run(std::vector<std::string> words, std::string_view input = "") {
    words.insert(words.begin(), WEVI_REMOTE_PATH);
    return wevi_test::run_program(std::move(words), input);
  }
  static std::string help_text() {
    auto golden = wevi_test::read_file(CLI_HELP_GOLDEN).value_or("");
    const auto at = golden.find("@VERSION@");
    if (at != std::string::npos) golden.replace(at, 9, wevi_proto::policy::kNativeBuildVersion);
    return golden;
  }
  // Nothing but one "error: ..." line on standard error, status 2, and no data directory.
  void expect_rejected(const std::vector<std::string>& words, const std::string& message) {
    const auto r = run(words);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(words);
    EXPECT_EQ(r.out, "") << testing::PrintToString(words);
    EXPECT_EQ(r.err, "error: " + message + "\n") << testing::PrintToString(words);
    EXPECT_FALSE(fs::exists(data_dir())) << testing::PrintToString(words);
    EXPECT_TRUE(fs::is_empty(home_.path() / "home")) << testing::PrintToString(words);
  }

  wevi_test::TempDir home_;
  wevi_test::ScopedEnv env_;
  fs::path data_dir_;
};

// The program's page, as the program prints it under its own name.
TEST_F(CliEntry, ProgramHelpPage) {
  const auto help = help_text();
  ASSERT_TRUE(
      help.starts_with("wevi-remote " + std::string(wevi_proto::policy::kNativeBuildVersion) + " \xE2\x80\x94 "));
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--help"}, {"-h", "extra", "words"}, {"help"}, {"--help", "frobnicate"}}) {
    const auto r = run(words);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(words);
    EXPECT_EQ(r.out, help) << testing::PrintToString(words);
    EXPECT_EQ(r.err, "") << testing::PrintToString(words);
    EXPECT_FALSE(fs::exists(data_dir())) << testing::PrintToString(words);
  }
}

// Every form of asking for a word's help prints that word's page, under the name the
// program was started by, with all of the page's options; status 0, nothing on standard
// error and no data directory, through `mcp` too. Different words give different pages.
TEST_F(CliEntry, EveryWordPrintsItsOwnHelpPage) {
  const fs::path typed = home_.path() / "wz-typed";
  fs::create_symlink(WEVI_REMOTE_PATH, typed);
  const struct {
    std::vector<std::string> words;
    std::string page;
  } forms[] = {
      {{"login", "--name", "x", "-h"}, "login"},
      {{"bind", "--help"}, "login"},
      {{"enroll", "-h"}, "enroll"},
      {{"logout", "--help"}, "logout"},
      {{"auth", "help"}, "auth"},
      {{"auth", "-h"}, "auth"},
      {{"mcp", "help"}, "mcp"},
      {{"mcp", "stdio", "--help"}, "mcp stdio"},
      {{"mcp", "status", "-h"}, "mcp status"},
      {{"mcp", "config", "-h", "--bogus"}, "mcp config"},
      {{"zivara"}, "remote"},
      {{"remote", "--help"}, "remote"},
      {{"help", "remote", "connect"}, "remote connect"},
      {{"remote", "help", "exec"}, "remote exec"},
      {{"zivara", "connect", "h", "--help"}, "remote connect"},
      {{"remote", "devices", "-h"}, "remote devices"},
      {{"remote", "disconnect", "-h"}, "remote disconnect"},
      {{"remote", "mode", "-h"}, "remote mode"},
      {{"remote", "exec", "--help"}, "remote exec"},
      {{"remote", "ls", "-h"}, "remote ls"},
      {{"remote", "cp", "-h"}, "remote cp"},
      {{"remote", "sys", "-h"}, "remote sys"},
      {{"remote", "snap", "--help"}, "remote snap"},
      {{"remote", "click", "-h"}, "remote click"},
      {{"remote", "drag", "-h"}, "remote drag"},
      {{"remote", "scroll", "-h"}, "remote scroll"},
      {{"remote", "key", "-h"}, "remote key"},
      {{"remote", "type", "-h"}, "remote type"},
      {{"remote", "forward", "-h"}, "remote forward"},
      {{"remote", "tunnel", "--help"}, "remote tunnel"},
      {{"remote", "tunnel", "open", "-h"}, "remote tunnel open"},
      {{"zivara", "tunnel", "list", "--help"}, "remote tunnel list"},
      {{"zivara", "tunnel", "close", "-h"}, "remote tunnel close"},
  };
  std::map<std::string, std::string> pages;
  for (std::size_t n = 0; n < std::size(forms); ++n) {
    const auto& [words, page] = forms[n];
    use_data_dir("data" + std::to_string(n));
    auto argv = words;
    argv.insert(argv.begin(), typed.string());
    const auto r = wevi_test::run_program(argv, "");
    EXPECT_EQ(r.status, 0) << testing::PrintToString(words);
    EXPECT_EQ(r.err, "") << testing::PrintToString(words);
    EXPECT_FALSE(fs::exists(data_dir())) << testing::PrintToString(words);
    EXPECT_TRUE(r.out.starts_with("Usage: wz-typed " + page)) << testing::PrintToString(words) << "\n" << r.out;
    EXPECT_NE(r.out.find("\nExamples:\n  wz-typed "), std::string::npos) << r.out;
    const auto found = std::ranges::find(wevi_cli::args::help_pages(), page, &wevi_cli::args::HelpPage::words);
    ASSERT_NE(found, wevi_cli::args::help_pages().end()) << page;
    for (const auto& option : found->options) EXPECT_NE(r.out.find(option.names), std::string::npos) << r.out;
    // One page per word: the same page for the same word, another for another.
    const auto [at, added] = pages.emplace(r.out, page);
    EXPECT_EQ(at->second, page) << testing::PrintToString(words);
  }
  EXPECT_EQ(pages.size(), wevi_cli::args::help_pages().size());
}

TEST_F(CliEntry, VersionLine) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"--version"}, {"-V", "extra"}}) {
    const auto r = run(words);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "wevi " + std::string(wevi_proto::policy::kNativeBuildVersion) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliEntry, RejectedCommandLines) {
  const std::string p = "wvenr_";
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"mcp", "STATUS"}, "unknown mcp subcommand 'STATUS'; expected stdio|status|config"},
      {{"mcp", "config", "--bogus", "-h"}, "unknown flag '--bogus' for 'wevi mcp config'"},
      {{"mcp", "status", "--verbose"}, "unknown flag '--verbose' for 'wevi mcp status'"},
      {{"login", "--verbose=1"}, "unknown option '--verbose' for 'wevi login'"},
      {{"login", "office"},
       "unexpected argument 'office' for 'wevi login' (use --token <" + p + "...> or --name <name>)"},
      {{"login", p + "one", p + "two"},
       "unexpected argument '" + p + "...' for 'wevi login' (use --token <" + p + "...> or --name <name>)"},
      {{"enroll"}, "usage: wevi enroll <" + p + "...> [--name <name>] [--allow-mcp]"},
      {{"logout", "now"}, "unknown option 'now' for 'wevi logout'"},
      {{"auth", "login", "--name"}, "missing value after '--name'"},
      {{"zivara", "frob"}, "unknown remote subcommand 'frob'; run 'wevi-remote remote --help'"},
      {{"remote", "connect", "  "},
       "usage: wevi remote connect <host_id_or_addr> [--mode view|background|operate] [--ttl 120s] [--wait-pin] "
       "[--trust]"},
      {{"zivara", "exec", "-la"}, "unknown option '-la' for 'wevi remote exec'"},
      {{"zivara", "cp", "a", "b"}, "either <src> or <dst> must be prefixed with 'remote:' (e.g. remote:~/app.tar.gz)"},
      {{"zivara", "forward", "0.0.0.0:1:h:2"},
       "INVALID_ARGUMENT: non-loopback bind_ip '0.0.0.0' in '0.0.0.0:1:h:2' is forbidden; use a loopback address "
       "(127.0.0.1, ::1, or localhost)"},
      {{"zivara", "snap", "--rect", "0,0,0,10"}, "rect.width '0' must be > 0 in '0,0,0,10'"},
      {{"zivara", "click", "-5x", "1"}, "invalid coordinate '-5x'"},
      {{"zivara", "connect", "h", "--ttl", "2h30m"}, "invalid minutes duration '2h30m'"},
      {{"login", "--enroll"}, "missing value after '--token'"},
      {{"login", "help"}, "unexpected argument 'help' for 'wevi login' (use --token <" + p + "...> or --name <name>)"},
      {{"enroll", " "}, "usage: wevi enroll <" + p + "...> [--name <name>] [--allow-mcp]"},
      {{"logout", "--json=1"}, "unknown option '--json=1' for 'wevi logout'"},
      {{"auth", "foo"}, "unexpected argument 'foo' for 'wevi login' (use --token <" + p + "...> or --name <name>)"},
      {{"zivara", "devices", "--json=1"}, "unknown option '--json=1' for 'wevi remote devices'"},
      {{"zivara", "connect", "--host", "a", "b"}, "unexpected extra argument 'b' for 'wevi remote connect'"},
      {{"zivara", "connect", "h", "--fallback-mode"}, "missing value after '--fallback'"},
      {{"zivara", "mode", "operate", "background"}, "unexpected extra argument 'background' for 'wevi remote mode'"},
      {{"zivara", "mode"}, "usage: wevi remote mode <view|background|operate> [--host <id>] [--ttl 120s]"},
      {{"zivara", "exec", "--"}, "wevi remote exec requires a command or --pwsh-file <path.ps1>"},
      {{"zivara", "exec", "-e", "A", "cmd"}, "--env expects KEY=VALUE, got 'A'"},
      {{"zivara", "exec", "-e", " =1", "cmd"}, "invalid empty variable name in --env ' =1'"},
      {{"zivara", "cp", "remote:a", "remote:b"}, "cannot copy remote-to-remote directly; one endpoint must be local"},
      {{"zivara", "cp", "a"},
       "usage: wevi remote cp [--host <id>] [--lease background] [-r] <src> <dst> (prefix remote side with "
       "'remote:')"},
      {{"zivara", "sys"}, "usage: wevi remote sys <sleep|hibernate|lock|home|back|recents|ctrl_alt_del> [--host <id>]"},
      {{"zivara", "forward", "-L-1:h:2"}, "unknown option '-L-1:h:2' for 'wevi remote forward'"},
      {{"zivara", "forward", "--host", "h"},
       "usage: wevi remote forward [--host <id>] -L [bind_ip:]<local_port>:<zivara_host>:<zivara_port>"},
      {{"zivara", "forward", "8080:2001:db8::1:22"},
       "invalid -L spec '8080:2001:db8::1:22'; expected [bind_ip:]<local_port>:<zivara_host>:<zivara_port>"},
      {{"zivara", "forward", "8080:h:22:"}, "invalid bind_ip '8080' in '8080:h:22:'"},
      {{"zivara", "forward", "65536:h:80"}, "invalid local_port '65536' in -L spec '65536:h:80'"},
      {{"zivara", "forward", "8080:h:0"}, "zivara_port '0' must be 1..=65535 in -L spec '8080:h:0'"},
      {{"zivara", "forward", "8080:[]:80"}, "zivara_host must not be empty in -L spec '8080:[]:80'"},
      {{"zivara", "tunnel", "list", "extra"}, "unknown option 'extra' for 'wevi remote tunnel list'"},
      {{"zivara", "tunnel", "shut"}, "unknown tunnel subcommand 'shut'; expected open|list|close"},
      {{"zivara", "tunnel", "open", "--remote-host", "db", "--remote-port", "0"}, "invalid --remote-port '0'"},
      {{"zivara", "tunnel", "open", "--remote-host", "db", "--remote-port", "1", "--bind-ip", "::ffff:127.0.0.1"},
       "INVALID_ARGUMENT: non-loopback bind_ip '::ffff:127.0.0.1' in '--bind-ip' is forbidden; use a loopback "
       "address (127.0.0.1, ::1, or localhost)"},
      {{"zivara", "tunnel", "open"},
       "usage: wevi remote tunnel open [-L [bind_ip:]local_port:zivara_host:zivara_port | --remote-host H "
       "--remote-port P]"},
      {{"zivara", "tunnel", "close"}, "usage: wevi remote tunnel close <tunnel_id> | --all"},
      {{"zivara", "snap", "capture1"}, "unknown option 'capture1' for 'wevi remote snap'"},
      {{"zivara", "snap", "--max-edge", "4294967296"}, "invalid --max-edge '4294967296'"},
      {{"zivara", "snap", "--rect", "1,2,3"}, "invalid --rect '1,2,3'; expected 'x,y,width,height'"},
      {{"zivara", "click", "10"}, "usage: wevi remote click <x> <y> [options]"},
      {{"zivara", "drag", "1", "2", "3"}, "usage: wevi remote drag <x1> <y1> <x2> <y2> [options]"},
      {{"zivara", "drag", "0", "0", "1", "1", "--duration-ms", "   "}, "duration must not be empty"},
      {{"zivara", "scroll", "1", "2", "--dx", "abc"}, "invalid --dx 'abc'"},
      {{"zivara", "scroll", "1"}, "usage: wevi remote scroll <x> <y> [--dx 0] [--dy -5] [--pixels|--ticks]"},
      {{"zivara", "key", "a", "b"}, "unexpected extra argument 'b' for 'wevi remote key'"},
      {{"zivara", "key", "-"}, "unknown option '-' for 'wevi remote key'"},
      {{"zivara", "type", "--"}, "usage: wevi remote type <text> [--paste] [--crlf] [--enter]"},
      {{"zivara", "type", "x", "--observe-ms", "-5s"}, "duration must be non-negative: '-5s'"},
      {{"login", "\xff"}, "argument 2 is not valid UTF-8"},
      {{"zivara", "devices", "--host", "a\xc3"}, "argument 4 is not valid UTF-8"},
      {{"mcp", "stdio", "\xed\xa0\x80"}, "argument 3 is not valid UTF-8"},
  };
  for (const auto& c : cases) expect_rejected(c.words, c.message);
}

TEST_F(CliEntry, RemoteIsZivara) {
  // Both words reach this data directory's own (absent) gateway, not a graphical
  // application's on the default port, whose answer could change between the runs.
  fs::create_directories(data_dir());
  fs::permissions(data_dir(), fs::perms::owner_all);
  wevi_test::write_mcp_port(data_dir());
  const std::vector<std::vector<std::string>> lists = {
      {"devices", "--json"}, {"connect", "--host", "a", "b"}, {"help"}, {"tunnel", "open"}, {"ls", "remote:/x"}};
  for (const auto& rest : lists) {
    auto zivara = rest, remote = rest;
    zivara.insert(zivara.begin(), "zivara");
    remote.insert(remote.begin(), "remote");
    const auto a = run(zivara);
    const auto b = run(remote);
    EXPECT_EQ(a.status, b.status) << testing::PrintToString(rest);
    EXPECT_EQ(a.out, b.out) << testing::PrintToString(rest);
    // A command that would run names the word it was given.
    auto expected_err = a.err;
    if (const auto at = expected_err.find("'zivara'"); at != std::string::npos) expected_err.replace(at, 8, "'remote'");
    EXPECT_EQ(b.err, expected_err) << testing::PrintToString(rest);
  }
}

TEST_F(CliEntry, SignInCommandsRunOverTheDataDirectory) {
  const struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"login", "--status"}, "Controller CLI : Not signed in (run 'wevi-remote login')\n"},
      {{"bind", "--status"}, "Controller CLI : Not signed in (run 'wevi-remote login')\n"},
      {{"auth", "status", "--json"}, ""},
      {{"logout"}, "Signed out local Wevi CLI session.\n"},
      {{"auth", "logout", "--json"}, "{\"ok\":true,\"signed_out\":true}\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.words);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.words);
    EXPECT_EQ(r.err, "") << testing::PrintToString(c.words);
    if (!c.out.empty()) EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.words);
  }
  const auto status = run({"auth", "status", "--json"});
  EXPECT_EQ(status.out, "{\"agent_installed\":false,\"controller_data_dir\":\"" + data_dir().string() +
                            "\",\"controller_email\":null,\"controller_signed_in\":false,"
                            "\"controller_user_id\":null,\"ok\":true}\n");
}

TEST_F(CliEntry, McpCommandsRunOverTheDataDirectory) {
  const auto config = run({"mcp", "config"});
  EXPECT_EQ(config.status, 0);
  EXPECT_EQ(config.err, "");
  EXPECT_NE(config.out.find("\"mcpServers\""), std::string::npos) << config.out;
  EXPECT_NE(config.out.find("\"command\": \"" + std::string(WEVI_REMOTE_PATH) + "\""), std::string::npos) << config.out;
  EXPECT_TRUE(fs::is_directory(data_dir()));
  // The last of --http and --stdio wins.
  EXPECT_EQ(run({"mcp", "config", "--http", "--stdio"}).out, config.out);
  EXPECT_NE(run({"mcp", "config", "--stdio", "--http"}).out, config.out);
  const auto status = run({"mcp", "status", "--json"});
  EXPECT_TRUE(status.status == 0 || status.status == 1) << status.err;
  EXPECT_TRUE(status.out.starts_with("{")) << status.out << status.err;
}

TEST_F(CliEntry, StdioLoopStartsFromTheCommandWordAndFromMcpAnywhere) {
  // The stdio loop of this data directory, not a graphical application's gateway on the default port.
  fs::create_directories(data_dir());
  fs::permissions(data_dir(), fs::perms::owner_all);
  wevi_test::write_mcp_port(data_dir());
  const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n";
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"mcp"}, {"mcp", "stdio", "--whatever"}, {"--autostart", "--mcp"}}) {
    const auto r = run(words, request);
    EXPECT_TRUE(r.status.has_value()) << testing::PrintToString(words);
    EXPECT_NE(r.out.find("\"id\":7"), std::string::npos) << testing::PrintToString(words) << r.out << r.err;
  }
}

}  // namespace
