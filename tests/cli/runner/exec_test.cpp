// exec, ls and sys through the real executable against our host, in process and through
// the endpoint fixture, and the requests they send to a scripted gateway.
#include <gtest/gtest.h>

#include <chrono>

#include "cli_session.hpp"

namespace {

using nlohmann::json;
using wevi_test::CliSession;

using CliExec = wevi_test::ConnectedCli;

// The two streams stay apart and control bytes pass unchanged, unlike in the ls listing, where an
// escape character in a path is replaced before printing.
TEST_P(CliExec, RelaysOutputErrorAndExitCodeByteForByte) {
  // The doubled backslashes leave the octal escapes for the remote printf to turn into bytes; the
  // command line itself carries only printable text.
  const auto r = cli_.run({"exec", "--", "sh", "-c", "printf 'o\\001ut'; printf 'e\\033rr' >&2; exit 3"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "o\001ut");
  EXPECT_EQ(r.err, "e\033rr");
  // With --json the output moves into the result's stdout member, but the program still ends with
  // the remote command's status.
  const auto j = cli_.run({"exec", "--json", "--", "sh", "-c", "printf x; exit 4"});
  EXPECT_EQ(j.status, 4) << j.err;
  EXPECT_EQ(json::parse(j.out).at("stdout"), "x");
}

// A --mcp among the remote words is the remote command's: no stdio bridge starts.
TEST_P(CliExec, McpWordBelongsToTheRemoteCommand) {
  // The input is a valid MCP initialize request, so a bridge started by mistake would have
  // something to answer and the output would no longer be the bare word.
  const auto r = cli_.run({"exec", "--", "printf", "%s", "--mcp"},
                          "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "--mcp");
}

TEST_P(CliExec, InputEnvironmentAndDirectory) {
  // The input has no newline at its end, so an added one would show up as a difference.
  const auto in = cli_.run({"exec", "--stdin", "--", "cat"}, "line one\nline two");
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, "line one\nline two");
  // -e and --env fill the same set in the order given, so the second value of A wins. The value of
  // B keeps its space because it travels as one word.
  const auto env =
      cli_.run({"exec", "-e", "A=1", "--env", "A=2", "-e", "B=x y", "--", "sh", "-c", "printf '%s|%s' \"$A\" \"$B\""});
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_EQ(env.out, "2|x y");
  // The host runs on this machine, so the test can make the directory straight in its home.
  const auto dir = cli_.host().home() / "work";
  std::filesystem::create_directories(dir);
  const auto cwd = cli_.run({"exec", "--cwd", dir.string(), "--", "pwd"});
  EXPECT_EQ(cwd.status, 0) << cwd.err;
  EXPECT_EQ(cwd.out, std::filesystem::canonical(dir).string() + "\n");
}

// The command is stopped at the limit; with no exit code the status is 0.
TEST_P(CliExec, TimeLimitEndsALongCommand) {
  const auto began = std::chrono::steady_clock::now();
  const auto r = cli_.run({"exec", "--json", "--timeout", "1s", "--", "sleep", "5"});
  // The bound lies just under the 5 seconds of the sleep, so it can only hold if the command was
  // cut short. It also covers the start of the program and the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(4900));
  // Status 0 therefore doesn't prove that the command finished; a caller has to look at timed_out.
  EXPECT_EQ(r.status, 0) << r.err;
  const json result = json::parse(r.out);
  EXPECT_EQ(result.at("timed_out"), true) << r.out;
  EXPECT_EQ(result.at("exit_code"), nullptr) << r.out;
}

// The Directory line names the directory listed as it was asked for; the host's home,
// which the host calls "/", is "~" when no path was asked.
TEST_P(CliExec, ListsAHostDirectory) {
  const auto dir = cli_.host().home() / "listing";
  std::filesystem::create_directories(dir / "src");
  wevi_test::write_file(dir / "notes.txt", "12345");
  const auto r = cli_.run({"ls", "remote:" + dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Directory: " + dir.string() + "\n")) << r.out;
  // Naming the home by its full path keeps that path in the heading. Only the call without a path
  // below gets "~".
  const auto home = cli_.run({"ls", cli_.host().home().string()});
  ASSERT_EQ(home.status, 0) << home.err;
  EXPECT_TRUE(home.out.starts_with("Directory: " + cli_.host().home().string() + "\n")) << home.out;
  // A row is two spaces, a column of at least 10 characters aligned to the right, two more spaces
  // and the name. "<DIR>" has 5 characters, which makes 2 + 5 = 7 spaces before it.
  EXPECT_NE(home.out.find("\n       <DIR>  listing/\n"), std::string::npos) << home.out;
  const auto plain = cli_.run({"ls"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("Directory: ~\n")) << plain.out;
  EXPECT_NE(plain.out.find("\n       <DIR>  listing/\n"), std::string::npos) << plain.out;
  // A relative path starts at the host's home, and the heading repeats it as typed.
  const auto relative = cli_.run({"ls", "listing/src"});
  EXPECT_TRUE(relative.out.starts_with("Directory: listing/src\n")) << relative.out << relative.err;
  EXPECT_NE(r.out.find("\n       <DIR>  src/\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n           5  notes.txt\n"), std::string::npos) << r.out;
  const json listing = json::parse(cli_.run({"ls", "--json", dir.string()}).out);
  // The two entries are src and notes.txt, so the host lists neither "." nor "..".
  EXPECT_EQ(listing.at("listing").at("entries").size(), 2u) << listing.dump();
}

// Bool() gives false and then true, so each test above runs once in process and once through the
// endpoint fixture.
INSTANTIATE_TEST_SUITE_P(Modes, CliExec, testing::Bool(), wevi_test::gateway_or_in_process);

// The host restarted under the gateway's session: exec reaches it again.
TEST(CliExecRetry, ReachesARestartedHostThroughTheGateway) {
  // The endpoint fixture outlives the single commands, so it still holds the session of the first
  // host process when the second one is up.
  CliSession cli;
  ASSERT_TRUE(cli.start_host()) << cli.host().describe();
  ASSERT_TRUE(cli.start_endpoint());
  const auto id = cli.host().host_id;
  ASSERT_EQ(cli.run({"connect", id}).status, 0);
  ASSERT_TRUE(cli.host().stop());
  // start_host also saves the bookmark again, so the gateway finds the host as it is after the
  // restart. The id taken before the stop has to stay valid for the exec below.
  ASSERT_TRUE(cli.start_host()) << cli.host().describe();
  const auto r = cli.run({"exec", "--host", id, "--", "printf", "back"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "back");
}

// "HOST_NOT_CONNECTED" with a host: one connect, whatever it gives, and one repeat.
TEST(CliExecRetry, HostNotConnectedConnectsAndRepeatsOnce) {
  const json not_connected{{"isError", true},
                           {"structuredContent", {{"error", {{"code", "HOST_NOT_CONNECTED"}, {"message", "gone"}}}}}};
  // The connect fails with a code of its own, and the exec is repeated all the same: only the
  // outcome of the repeat reaches the user.
  const json connect_failed{{"isError", true}, {"structuredContent", {{"error", {{"code", "X"}, {"message", "y"}}}}}};
  const json done{{"structuredContent", {{"exit_code", 5}, {"stdout", "again"}}}};
  {
    CliSession cli;
    ASSERT_TRUE(cli.start_scripted_sequence({not_connected, connect_failed, done}));
    const auto r = cli.run({"exec", "--host", "h", "--", "true"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.out, "again");
    const auto posts = cli.posted();
    ASSERT_EQ(posts.size(), 3u);
    // The connect asks for the background mode for 120000 ms, which is two minutes, and names the
    // host given with --host.
    EXPECT_EQ(posts[1].at("params"),
              (json{{"name", "wevi_connect"},
                    {"arguments", {{"host_id", "h"}, {"mode", "background"}, {"ttl_ms", 120000}}}}));
    // The repeat is the first request unchanged, so a command with input or environment would send
    // them again.
    EXPECT_EQ(posts[2].at("params"), posts[0].at("params"));
  }
  {
    CliSession cli;
    // No --host is given and a fresh session has no default, so there is nothing to connect to and
    // the error is shown at once. A repeat would have received the second reply and ended with
    // status 5.
    ASSERT_TRUE(cli.start_scripted_sequence({not_connected, done}));
    const auto r = cli.run({"exec", "--", "true"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error [HOST_NOT_CONNECTED]: gone\n");
    EXPECT_EQ(cli.posted().size(), 1u);
  }
}

// A system action needs operate, which a host that allows no GUI input refuses.
TEST(CliSys, RefusedWithoutOperate) {
  CliSession cli;
  ASSERT_TRUE(cli.start_host()) << cli.host().describe();
  // This stores the default host that the sys command, which names none, then uses.
  ASSERT_EQ(cli.run({"connect", cli.host().host_id}).status, 0);
  const auto r = cli.run({"sys", "lock"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error [MCP_SCOPE_DENIED]: ")) << r.err;
}

// What the commands send and how they read replies our tools never give.
TEST(CliExecRequests, ArgumentsSent) {
  // The same reply serves every command here, as only the requests matter. The order of the runs
  // below is the index into the posts.
  CliSession cli;
  ASSERT_TRUE(cli.start_scripted({{"structuredContent", {{"exit_code", 0}}}}));
  wevi_test::write_file(cli.root() / "script.ps1", "Write-Output hi");
  // A blank --shell counts as not given, so the command is powershell. Of the two words only "y"
  // is passed on, after the fixed arguments.
  ASSERT_EQ(cli.run({"exec", "--pwsh-file", (cli.root() / "script.ps1").string(), "--shell", "  ", "x", "y"}).status,
            0);
  // With --pwsh-file the shell named becomes the command itself, and no shell member is sent.
  ASSERT_EQ(cli.run({"exec", "--pwsh-file", (cli.root() / "script.ps1").string(), "--shell", "pwsh"}).status, 0);
  // The host is trimmed to "h", the later A wins and 2s becomes 2000 ms. Nothing is piped in, yet
  // --stdin still sends an empty stdin member.
  ASSERT_EQ(cli.run({"exec", "--stdin", "--host", " h ", "--cwd", "/w", "--shell", "bash", "-e", "A=1", "-e", "A=2",
                     "--timeout", "2s", "--lease", "operate", "--", "cat"})
                .status,
            0);
  ASSERT_EQ(cli.run({"exec", "--", "true"}).status, 0);
  const auto posts = cli.posted();
  ASSERT_EQ(posts.size(), 4u);
  auto args = [&](std::size_t n) { return posts[n].at("params").at("arguments"); };
  // The final "-" after -Command makes PowerShell read the script from standard input, which is
  // why the file's text travels as stdin and its path never does.
  const json pwsh_args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", "-"};
  json with_y = pwsh_args;
  with_y.push_back("y");
  EXPECT_EQ(
      args(0),
      (json{{"command", "powershell"}, {"args", with_y}, {"stdin", "Write-Output hi"}, {"lease_mode", "background"}}));
  EXPECT_EQ(
      args(1),
      (json{{"command", "pwsh"}, {"args", pwsh_args}, {"stdin", "Write-Output hi"}, {"lease_mode", "background"}}));
  EXPECT_EQ(args(2), (json{{"command", "cat"},
                           {"host_id", "h"},
                           {"cwd", "/w"},
                           {"shell", "bash"},
                           {"stdin", ""},
                           {"env", {{"A", "2"}}},
                           {"timeout_ms", 2000},
                           {"lease_mode", "operate"}}));
  // Options left out are left out of the request as well, except the lease mode, which is sent as
  // "background".
  EXPECT_EQ(args(3), (json{{"command", "true"}, {"lease_mode", "background"}}));
}

TEST(CliExecRequests, RefusalsBeforeAnyCall) {
  CliSession cli;
  ASSERT_TRUE(cli.start_scripted({{"structuredContent", {{"exit_code", 0}}}}));
  // That is 614400 bytes against a limit of 524288. The gateway would answer with exit code 0, so
  // the status 1 can only come from the command line.
  const auto big = cli.run({"exec", "--stdin", "--", "cat"}, std::string(600 * 1024, 'a'));
  EXPECT_EQ(big.status, 1);
  EXPECT_TRUE(big.err.starts_with("error: input too large: ")) << big.err.substr(0, 200);
  EXPECT_TRUE(big.err.ends_with(" bytes (limit 512 KiB per request)\n")) << big.err.substr(0, 200);
  const auto missing = cli.run({"exec", "--pwsh-file", "no-such.ps1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: failed to read --pwsh-file 'no-such.ps1': No such file or directory\n");
  // Neither byte can occur in UTF-8, and the input has to fit into a JSON string.
  const auto bad = cli.run({"exec", "--stdin", "--", "cat"}, "\xff\xfe");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("error reading stdin: ")) << bad.err;
  // None of the three runs reached the gateway. posted() also returns an empty list when no log
  // was written.
  EXPECT_TRUE(cli.posted().empty());
}

// An exit code is used only if it is an integer, so 2.5 and "3" both give 0. Of an integer the low
// byte remains: -1 becomes 255, and 4294967298, which is 2^32 + 2, becomes 2.
TEST(CliExecRequests, RepliesReadAsTheRulesSay) {
  // The code is cut from the front of a message that repeats it, so "C:  m" prints as "m". In a
  // listing the entry 7 still gets a row, with size 0 and no name; a size of -3 shows as 0, and an
  // is_dir of "yes" isn't true, so "f" is a file. The 11 digits of "big" overrun the column of 10
  // and push the name one place to the right.
  const wevi_test::ScriptedCase cases[] = {
      {{"exec", "--", "x"}, {{"structuredContent", {{"exit_code", 2.5}, {"stdout", "hello"}}}}, 0, "hello", ""},
      {{"exec", "--", "x"},
       {{"structuredContent", {{"exit_code", -1}, {"stdout", ""}, {"stderr", "e"}}}},
       255,
       "",
       "e"},
      {{"exec", "--", "x"}, {{"structuredContent", {{"exit_code", 4294967298LL}}}}, 2, "", ""},
      {{"exec", "--", "x"}, {{"structuredContent", {{"exit_code", "3"}}}}, 0, "", ""},
      {{"exec", "--json", "--", "x"},
       {{"isError", true}, {"structuredContent", {{"error", {{"code", "C"}, {"message", "m"}}}}}},
       1,
       "{\n  \"error\": {\n    \"code\": \"C\",\n    \"message\": \"m\"\n  }\n}\n",
       ""},
      {{"exec", "--", "x"},
       {{"isError", true}, {"structuredContent", {{"error", {{"code", "C"}, {"message", "m"}}}}}},
       1,
       "",
       "error [C]: m\n"},
      {{"exec", "--", "x"},
       {{"isError", true}, {"structuredContent", {{"error", {{"code", "C"}, {"message", "C:  m"}}}}}},
       1,
       "",
       "error [C]: m\n"},
      {{"ls"}, {{"structuredContent", json::object()}}, 0, "Directory: .\n", ""},
      {{"ls"}, {{"structuredContent", {{"listing", {{"current_path", "/"}}}}}}, 0, "Directory: ~\n", ""},
      {{"ls", "remote:/srv"},
       {{"structuredContent", {{"listing", {{"current_path", "/"}}}}}},
       0,
       "Directory: /srv\n",
       ""},
      {{"ls"},
       {{"structuredContent",
         {{"listing",
           {{"current_path", "/h\x1b"},
            {"entries",
             {{{"name", "big"}, {"size_bytes", 12345678901LL}},
              {{"name", "src"}, {"is_dir", true}},
              7,
              {{"name", "f"}, {"size_bytes", -3}, {"is_dir", "yes"}}}}}}}}},
       0,
       "Directory: /h\xEF\xBF\xBD\n  12345678901  big\n       <DIR>  src/\n           0  \n           0  f\n",
       ""},
      {{"ls", "--json"}, {{"isError", true}}, 1, "", "error [EXECUTION_FAILED]: MCP tool execution failed\n"},
      {{"sys", "lock", "--json"},
       {{"structuredContent", {{"ok", true}, {"action", "lock_screen"}}}},
       0,
       "{\"action\":\"lock_screen\",\"ok\":true}\n",
       ""},
      {{"sys", "home"}, json::object(), 0, "null\n", ""},
  };
  // Each case gets a session and gateway of its own, so no default host or reply carries over. The
  // expected JSON has its members in alphabetical order because nlohmann::json sorts them,
  // whatever order the reply was written in.
  wevi_test::expect_scripted_cases(cases);
}

}  // namespace
