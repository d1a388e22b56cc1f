// The top-level grammar and the version line.
#include <gtest/gtest.h>

#include "cli/args/cli.hpp"
#include "grammar_support.hpp"
#include "proto/policy/runtime_version.hpp"

namespace wevi_cli::args::cli_test {

// Checks that the first word chooses between help, version, sign-in, mcp and the remote commands,
// and that the chosen grammar gets the words after it. Whole command records and whole error texts
// are compared, so a change in either shows here. The last test covers the two helpers that split
// an option from its value. The Argv handed to parse() is often a temporary, gone before the
// record is read, so records must own their text.
Parsed<CliCommand> parse(const Argv& a) { return parse_cli_args(a); }

TEST(TopLevelGrammar, FirstWordDecides) {
  // Words after a help or version word are ignored, even unknown options. "mcp" alone means stdio,
  // and whatever follows stdio is accepted too. Repeating --json is no error.
  const struct {
    Argv args;
    CliCommand expected;
  } cases[] = {
      {{}, cli::Help{}},
      {{"-h", "extra", "words"}, cli::Help{}},
      {{"help"}, cli::Help{}},
      {{"--help", "--bogus"}, cli::Help{}},
      {{"--version", "extra"}, cli::Version{}},
      {{"-V"}, cli::Version{}},
      {{"version"}, cli::Version{}},
      {{"login"}, cli::Auth{auth::Login{}}},
      {{"bind"}, cli::Auth{auth::Login{}}},
      {{"logout", "--json"}, cli::Auth{auth::Logout{false, true}}},
      {{"auth", "-h"}, cli::Auth{auth::Help{}}},
      {{"mcp"}, cli::Mcp{mcp_words::McpStdio{}}},
      {{"mcp", "stdio", "--whatever"}, cli::Mcp{mcp_words::McpStdio{}}},
      {{"mcp", "config", "--http", "--stdio"}, cli::Mcp{mcp_words::McpConfig{false}}},
      {{"mcp", "config", "-h", "--bogus"}, cli::Mcp{mcp_words::McpHelp{}}},
      {{"mcp", "status", "--json", "--json"}, cli::Mcp{mcp_words::McpStatus{true}}},
      {{"--mcp", "anything"}, cli::Mcp{mcp_words::McpStdio{}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.args);
    ASSERT_TRUE(parsed) << testing::PrintToString(c.args.texts) << ": " << parsed.error();
    EXPECT_TRUE(*parsed == c.expected) << testing::PrintToString(c.args.texts);
  }
  const auto enroll = parse(Argv{"enroll", "tok"});
  ASSERT_TRUE(enroll);
  // Enroll has no record of its own: it yields a login record with the token filled in, and "tok"
  // needs no prefix there.
  auth::Login with_token;
  with_token.token = "tok";
  EXPECT_TRUE(*enroll == CliCommand(cli::Auth{with_token}));
}

TEST(TopLevelGrammar, RemoteAndZivaraAreOneGrammar) {
  // Argv cannot be copied, because its views point into its own texts, so each pair is built in
  // place and the loop takes it by reference.
  const Argv lists[][2] = {
      {{"zivara", "devices", "--json"}, {"remote", "devices", "--json"}},
      {{"zivara", "exec", "--", "grep", "--mcp", "f"}, {"remote", "exec", "--", "grep", "--mcp", "f"}},
      {{"zivara"}, {"remote"}},
  };
  for (const auto& pair : lists) {
    const auto a = parse(pair[0]);
    const auto b = parse(pair[1]);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(std::holds_alternative<cli::Zivara>(*a));
    EXPECT_TRUE(*a == *b) << testing::PrintToString(pair[1].texts);
  }
  const auto exec = parse(Argv{"zivara", "exec", "--", "grep", "--mcp", "f"});
  const auto& record = std::get<zivara::Exec>(*std::get<cli::Zivara>(*exec).command);
  // The "--" itself is dropped. The first word after it is the command, and the rest are its
  // arguments, even --mcp, which as a first word would start the MCP server.
  EXPECT_EQ(record.command, "grep");
  EXPECT_EQ(record.args, (std::vector<std::string>{"--mcp", "f"}));
  // Equal errors also mean that the text does not repeat which of the two words was typed.
  EXPECT_EQ(error_of(parse(Argv{"remote", "nope"})), error_of(parse(Argv{"zivara", "nope"})));
}

// A remote word asked about without "remote" is help; any other word stays an error.
TEST(TopLevelGrammar, ARemoteWordAskedAboutIsHelp) {
  // Help counts behind other words too: in "exec x help" it is the third.
  for (const Argv& words : {Argv{"connect", "--help"}, Argv{"cp", "-h"}, Argv{"exec", "x", "help"}})
    EXPECT_TRUE(std::holds_alternative<cli::Help>(*parse(words))) << testing::PrintToString(words);
  // rfind with position 0 can match only at the start, so the test fixes the beginning of the
  // message and leaves the rest open.
  EXPECT_EQ(error_of(parse(Argv{"frobnicate", "--help"})).rfind("unknown top-level command 'frobnicate'", 0), 0u);
  EXPECT_EQ(error_of(parse(Argv{"connect", "h"})).rfind("unknown top-level command 'connect'", 0), 0u);
}

TEST(TopLevelGrammar, ErrorsPassThrough) {
  // Starts with the quote that closes the refused word; for an empty word the message therefore
  // shows ''.
  const std::string unknown_tail =
      "'; run 'wevi-remote --help' (expected 'help', 'login', 'logout', 'enroll', 'bind', 'auth', 'remote', 'zivara' "
      "or 'mcp')";
  // Words are compared with their case, so "Login" and "STATUS" are unknown. Order matters for mcp
  // config: --bogus before -h is an error, while -h before --bogus gave help in the first table.
  const struct {
    Argv args;
    std::string message;
  } cases[] = {
      {{"frobnicate"}, "unknown top-level command 'frobnicate" + unknown_tail},
      {{""}, "unknown top-level command '" + unknown_tail},
      {{"Login"}, "unknown top-level command 'Login" + unknown_tail},
      {{"mcp", "STATUS"}, "unknown mcp subcommand 'STATUS'; expected stdio|status|config"},
      {{"mcp", "config", "--bogus", "-h"}, "unknown flag '--bogus' for 'wevi mcp config'"},
      {{"mcp", "status", "--verbose"}, "unknown flag '--verbose' for 'wevi mcp status'"},
      {{"login", "--name"}, "missing value after '--name'"},
      {{"zivara", "connect"},
       "usage: wevi remote connect <host_id_or_addr> [--mode view|background|operate] [--ttl 120s] [--wait-pin] "
       "[--trust]"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse(c.args)), c.message) << testing::PrintToString(c.args.texts);
}

TEST(VersionLine, NamesTheDisplayVersion) {
  EXPECT_EQ(version_line(), "wevi " + wevi_proto::policy::app_display_version());
}

TEST(OptionValues, FlagNameAndNextVal) {
  EXPECT_EQ(flag_name("--name=office"), "--name");
  EXPECT_EQ(flag_name("--name"), "--name");
  EXPECT_EQ(flag_name("=x"), "");
  // The positions matter below: 0 and 1 carry their value after "=", 2 has a next word to take,
  // and 4 is the last word and has none.
  const Argv a{"--name=", "--name=a=b", "--name", "--email", "--name"};
  // next_val takes i at the option and leaves it on the word that held the value, so a caller's
  // loop goes on after that word.
  std::size_t i = 0;
  EXPECT_EQ(next_val(a, i, "--name"), "");
  // The value, though empty, was in the same word, so i does not move.
  EXPECT_EQ(i, 0u);
  i = 1;
  EXPECT_EQ(next_val(a, i, "--name"), "a=b");
  i = 2;
  // The next word is taken even though it looks like an option. i goes from 2 to 3, so --email is
  // not read again as an option.
  EXPECT_EQ(next_val(a, i, "--name"), "--email");
  EXPECT_EQ(i, 3u);
  i = 4;
  EXPECT_EQ(error_of(next_val(a, i, "--name")), "missing value after '--name'");
}

}  // namespace wevi_cli::args::cli_test
