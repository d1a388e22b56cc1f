// The sign-in words: login, bind, enroll, logout and auth.
#include <gtest/gtest.h>

#include "cli/args/auth.hpp"
#include "grammar_support.hpp"

namespace wevi_cli::args::auth_test {

// Pins down the records and error texts that the sign-in parsers give for lists of words. Login
// and enroll share one parser, told apart by a flag; the auth word drops its first word where that
// names a grammar and passes the rest on, which the tests show by comparing both routes. P is the
// prefix by which login knows a bare word as a token, and it also marks the words that error texts
// must cut short.
const std::string P(kEnrollTokenPrefix);

// The caller sets only the fields a case is about; the others keep their defaults in the expected
// record.
auth::Login login_with(auto&& set) {
  auth::Login l;
  set(l);
  return l;
}

// A value is what follows the first "=" or, without one, the whole next word: --name=a=b gives
// "a=b", and --name --json gives the name "--json" and leaves json unset. Values are kept as
// written, with their blanks, and an empty one after "=" counts as given. A switch is set by its
// name alone, whatever follows "=".
TEST(AuthGrammar, LoginRecords) {
  const struct {
    Argv args;
    // With enroll set, a bare word is the token whatever it looks like; without it the word needs
    // the prefix. In both cases one token field is filled, and a later --token replaces a bare
    // token.
    bool enroll;
    AuthCommand expected;
  } cases[] = {
      {{}, false, auth::Login{}},
      {{"--name=Office"}, false, login_with([](auto& l) { l.name = "Office"; })},
      {{"--name", " Office "}, false, login_with([](auto& l) { l.name = " Office "; })},
      {{"--name", "--json"}, false, login_with([](auto& l) { l.name = "--json"; })},
      {{"--name="}, false, login_with([](auto& l) { l.name = ""; })},
      {{"--name=a=b"}, false, login_with([](auto& l) { l.name = "a=b"; })},
      {{"--allow-mcp=false"}, false, login_with([](auto& l) { l.allow_mcp = true; })},
      {{"--json=no", "--status"}, false, login_with([](auto& l) { l.json = l.status = true; })},
      {{"--controller", "--server", "--password-stdin"}, false, login_with([](auto& l) {
         // The fields are not named like the words: --controller sets controller_only and --server
         // sets agent.
         l.controller_only = l.agent = l.password_stdin = true;
       })},
      {{"--email", "a@b", "--cloud-url=https://c", "--email", "x@y"}, false, login_with([](auto& l) {
         // A repeated option is no error; the last value replaces the earlier a@b.
         l.email = "x@y";
         l.cloud_url = "https://c";
       })},
      {{P + "abc"}, false, login_with([](auto& l) { l.token = P + "abc"; })},
      {{P + "ab=="}, false, login_with([](auto& l) { l.token = P + "ab=="; })},
      {{P + "one", "--token", "two"}, false, login_with([](auto& l) { l.token = "two"; })},
      {{"--enroll", "t1"}, false, login_with([](auto& l) { l.token = "t1"; })},
      {{"office"}, true, login_with([](auto& l) { l.token = "office"; })},
      {{"=x", "--name", "n"}, true, login_with([](auto& l) {
         // Nothing stands before the "=", so there is no option name to look up and the word is
         // kept whole as the token.
         l.token = "=x";
         l.name = "n";
       })},
      {{"-h", "--bogus"}, false, auth::Help{}},
      {{"-h"}, true, auth::Help{}},
      {{"--name", "n", "--help"}, true, auth::Help{}},
  };
  // Help ends the reading at once: -h hides the --bogus after it, and under enroll it comes before
  // the demand for a token.
  for (const auto& c : cases) {
    const auto parsed = parse_auth_login_args(c.args, c.enroll);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << testing::PrintToString(c.args.texts);
  }
  EXPECT_EQ(parse_auth_login_args(Argv{"--token", "x"}, false), parse_auth_login_args(Argv{"x"}, true));
}

TEST(AuthGrammar, LoginErrors) {
  // Begins with the quote that closes the refused word, so a case is written as the opening text,
  // the word and this tail.
  const std::string unexpected_tail = "' for 'wevi login' (use --token <" + P + "...> or --name <name>)";
  // Given when no token is left after parsing. A token of nothing but blanks counts as none,
  // including the wide space U+3000.
  const std::string enroll_usage = "usage: wevi enroll <" + P + "...> [--name <name>] [--allow-mcp]";
  // The first bad word decides, so "office" is reported although --bogus and -h follow. An unknown
  // option is named without its value, --verbose=1 as --verbose, while a bare word such as a=b=c
  // is repeated whole.
  const struct {
    Argv args;
    bool enroll;
    // --enroll is a second name for --token, and its error uses the latter. Five characters of the
    // prefix do not make a token, so that word is repeated like any other.
    std::string message;
  } cases[] = {
      {{"--name"}, false, "missing value after '--name'"},
      {{"--enroll"}, false, "missing value after '--token'"},
      {{"--cloud-url"}, false, "missing value after '--cloud-url'"},
      {{"--verbose"}, false, "unknown option '--verbose' for 'wevi login'"},
      {{"--verbose=1"}, false, "unknown option '--verbose' for 'wevi login'"},
      {{"office"}, false, "unexpected argument 'office" + unexpected_tail},
      {{"help"}, false, "unexpected argument 'help" + unexpected_tail},
      {{""}, false, "unexpected argument '" + unexpected_tail},
      {{"a=b=c"}, false, "unexpected argument 'a=b=c" + unexpected_tail},
      {{P.substr(0, 5)}, false, "unexpected argument '" + P.substr(0, 5) + unexpected_tail},
      // A second token is refused without being repeated.
      {{P + "first", P + "secret"}, false, "unexpected argument '" + P + "..." + unexpected_tail},
      {{"--token", "t", P + "secret"}, false, "unexpected argument '" + P + "..." + unexpected_tail},
      {{"office", "--bogus", "-h"}, false, "unexpected argument 'office" + unexpected_tail},
      {{}, true, enroll_usage},
      {{"--name", "x"}, true, enroll_usage},
      {{" "}, true, enroll_usage},
      {{"--token", "\u3000\t"}, true, enroll_usage},
  };
  // error_of gives "<ok>" for a list that parses, so a case that is wrongly accepted shows up as a
  // plain text difference.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(parse_auth_login_args(c.args, c.enroll)), c.message) << testing::PrintToString(c.args.texts);
}

TEST(AuthGrammar, LogoutComparesWholeWords) {
  EXPECT_EQ(parse_auth_logout_args(Argv{}), AuthCommand(auth::Logout{}));
  // The first field is the controller switch and the second is json, as the next check shows with
  // --controller alone.
  EXPECT_EQ(parse_auth_logout_args(Argv{"--json", "--controller-only"}), AuthCommand(auth::Logout{true, true}));
  EXPECT_EQ(parse_auth_logout_args(Argv{"--controller"}), AuthCommand(auth::Logout{true, false}));
  EXPECT_EQ(parse_auth_logout_args(Argv{"--json", "--help", "x"}), AuthCommand(auth::Help{}));
  EXPECT_EQ(error_of(parse_auth_logout_args(Argv{"now"})), "unknown option 'now' for 'wevi logout'");
  // Login would take --json=1 as --json. Logout does not cut a word at "=", so the whole word is
  // unknown.
  EXPECT_EQ(error_of(parse_auth_logout_args(Argv{"--json=1"})), "unknown option '--json=1' for 'wevi logout'");
  // A word that starts like a token is cut to its prefix, so the token itself does not reach the
  // terminal or a log.
  EXPECT_EQ(error_of(parse_auth_logout_args(Argv{P + "secret"})), "unknown option '" + P + "...' for 'wevi logout'");
}

TEST(AuthGrammar, AuthWordChoosesTheGrammar) {
  auth::Login status;
  status.status = true;
  auth::Login status_json = status;
  status_json.json = true;
  EXPECT_EQ(parse_auth_subcommand(Argv{}), AuthCommand(auth::Login{}));
  for (const char* w : {"-h", "help", "--help"}) EXPECT_EQ(parse_auth_subcommand(Argv{w}), AuthCommand(auth::Help{}));
  EXPECT_EQ(parse_auth_subcommand(Argv{"status", "--json"}), AuthCommand(status_json));
  // After status only --json is looked for and other words are passed over, where the login
  // grammar would refuse --bogus.
  EXPECT_EQ(parse_auth_subcommand(Argv{"status", "--bogus", "x"}), AuthCommand(status));
  EXPECT_EQ(parse_auth_subcommand(Argv{"status", "--json"}), parse_auth_login_args(Argv{"--status", "--json"}, false));
  // An option in first place names no grammar, so nothing is dropped and login reads the whole
  // list.
  EXPECT_EQ(parse_auth_subcommand(Argv{"--token", "t"}), parse_auth_login_args(Argv{"--token", "t"}, false));
  EXPECT_EQ(parse_auth_subcommand(Argv{"bind", "--name", "n"}), parse_auth_login_args(Argv{"--name", "n"}, false));
  EXPECT_EQ(parse_auth_subcommand(Argv{"enroll", "x"}), parse_auth_login_args(Argv{"x"}, true));
  EXPECT_EQ(parse_auth_subcommand(Argv{"logout", "--json"}), AuthCommand(auth::Logout{false, true}));
  // An unknown first word also goes to the login grammar, which is why the error speaks of "wevi
  // login" and not of auth.
  EXPECT_EQ(error_of(parse_auth_subcommand(Argv{"foo"})),
            "unexpected argument 'foo' for 'wevi login' (use --token <" + P + "...> or --name <name>)");
  EXPECT_EQ(error_of(parse_auth_subcommand(Argv{"enroll"})),
            "usage: wevi enroll <" + P + "...> [--name <name>] [--allow-mcp]");
}

}  // namespace wevi_cli::args::auth_test
