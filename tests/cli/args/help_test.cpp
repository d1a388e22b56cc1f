// The help pages: which page the words name, what the program's page says, and that each
// page lists exactly the options its grammar takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cli/args/cli.hpp"
#include "cli/args/help.hpp"
#include "grammar_support.hpp"
#include "proto/policy/runtime_version.hpp"

namespace wevi_cli::args::help_test {

// Checks the help pages against the words that ask for them, the program name as typed, and the
// grammar itself. Small helpers turn word lists into a page or a parse error, and cut page words
// and option names into pieces from which command lines are built. Several tests walk
// help_pages(), so a new page is checked without a new case. Whether an option is known is read
// from the parser's error text, so the wording of those errors matters here. split_words gives
// nothing for an empty text and no empty piece after a final separator.
std::vector<std::string> split_words(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto at = text.find(separator);
    out.emplace_back(text.substr(0, at));
    text = at == std::string_view::npos ? std::string_view() : text.substr(at + separator.size());
  }
  return out;
}

// The words are held by value, so the views made from them stay valid through the call.
std::string help_of(std::vector<std::string> words, std::string_view program = "wz") {
  const std::vector<std::string_view> views(words.begin(), words.end());
  return help_text(views, program);
}

// A list that parses gives "<ok>", which holds no "unknown" and so counts as accepted in the
// checks below.
std::string parse_error(std::vector<std::string> words) {
  const std::vector<std::string_view> views(words.begin(), words.end());
  return error_of(parse_cli_args(views));
}

// Alternative names share one entry: "-h, --help" gives two names.
std::vector<std::string> option_names(const HelpPage& page) {
  std::vector<std::string> names;
  for (const auto& option : page.options)
    for (auto& name : split_words(option.names, ", ")) names.push_back(std::move(name));
  return names;
}

// Both wordings occur: login and logout say "option", mcp says "flag". A missing value or a usage
// text is not a refusal of the option and gives false.
bool is_unknown(const std::string& error) {
  return error.find("unknown option") != std::string::npos || error.find("unknown flag") != std::string::npos;
}

TEST(HelpPages, TheWordsNameThePage) {
  // Aliases lead to the page of the main word: bind to login, zivara to remote, screenshot to
  // snap. "ls" depends on its place: under remote it has its own page, under tunnel it is the page
  // of list.
  const struct {
    std::vector<std::string> words;
    std::string page;  // "" for the program's page
  } cases[] = {
      {{}, ""},
      {{"--help"}, ""},
      {{"-h", "extra", "words"}, ""},
      {{"login", "--name", "x", "-h"}, "login"},
      {{"bind", "--help"}, "login"},
      {{"auth", "login", "-h"}, "login"},
      {{"enroll", "-h"}, "enroll"},
      {{"auth", "enroll", "--help"}, "enroll"},
      {{"logout", "--help"}, "logout"},
      {{"auth", "help"}, "auth"},
      {{"mcp", "help"}, "mcp"},
      {{"mcp", "stdio", "--help"}, "mcp stdio"},
      {{"mcp", "config", "-h", "--bogus"}, "mcp config"},
      {{"mcp", "help", "status"}, "mcp status"},
      {{"zivara"}, "remote"},
      {{"remote", "help"}, "remote"},
      {{"remote", "help", "cp"}, "remote cp"},
      {{"help", "remote", "ls"}, "remote ls"},
      {{"zivara", "connect", "h", "--help"}, "remote connect"},
      {{"remote", "list", "-h"}, "remote devices"},
      {{"remote", "screenshot", "-h"}, "remote snap"},
      {{"remote", "tunnel", "--help"}, "remote tunnel"},
      {{"remote", "tunnel", "ls", "-h"}, "remote tunnel list"},
      {{"zivara", "tunnel", "close", "-h"}, "remote tunnel close"},
      // A remote word asked about alone is that word.
      {{"help", "connect"}, "remote connect"},
      {{"help", "cp"}, "remote cp"},
      {{"help", "exec"}, "remote exec"},
      {{"--help", "tunnel", "open"}, "remote tunnel open"},
      {{"help", "list"}, "remote devices"},
      {{"help", "bogus"}, ""},
  };
  for (const auto& c : cases) {
    const auto text = help_of(c.words);
    // "Usage: wz " has 10 characters, so the search for a blank or line end starts right after the
    // expected page words, at 15 for "login". A page word that ran on past that point would be cut
    // later and differ.
    if (c.page.empty())
      EXPECT_TRUE(text.starts_with("wz " + wevi_proto::policy::app_display_version() + " \xE2\x80\x94 "))
          << testing::PrintToString(c.words);
    else
      EXPECT_EQ(text.substr(0, text.find_first_of(" \n", 10 + c.page.size())), "Usage: wz " + c.page)
          << testing::PrintToString(c.words) << "\n"
          << text;
  }
}

// The program's page tells a newcomer where things are, names the program as typed and
// points to the pages of the words.
TEST(HelpPages, TheProgramsPage) {
  // A name other than the default shows that the page uses the name it is given.
  const auto text = help_of({}, "my-remote");
  for (const std::string& part : std::vector<std::string>{
           "With no arguments my-remote opens its window", "hosting", "Settings", "WEVI_ZIVARA_DATA_DIR",
           "$HOME/.config/wevi-remote", "0700", "17582 (TCP and UDP)", "UDP 17588", "127.0.0.1:17581", ".mcp_port",
           "  my-remote login [--token <" + std::string(kEnrollTokenPrefix) + "...>]",
           "  my-remote mcp status [--json]", "[--max-edge 1280]", "[--sync-delay-ms 80]",
           "Run 'my-remote <word> --help'"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  // The blank matters: the folder "wevi-remote" may appear in the text, but "wevi" may not stand
  // as a command of its own.
  EXPECT_EQ(text.find("wevi "), std::string::npos) << text;
  EXPECT_EQ(text.find("2560"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
}

// Every page: its usage, its options, examples, all under the name as typed; no two
// pages alike.
TEST(HelpPages, EachWordHasItsOwnPage) {
  std::set<std::string> seen{help_of({})};
  for (const auto& page : help_pages()) {
    // The page's own words, without any help word, must lead back to that page.
    const auto text = help_of(split_words(page.words, " "), "typed-name");
    EXPECT_TRUE(text.starts_with("Usage: typed-name " + std::string(page.words))) << text;
    EXPECT_NE(text.find("\nOptions:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  -h, --help"), std::string::npos) << text;
    // Only the first three characters of the first example are compared, enough to show that the
    // examples start right under their heading with the typed name in front.
    EXPECT_NE(text.find("\nExamples:\n  typed-name " + std::string(page.examples[0]).substr(0, 3)), std::string::npos)
        << text;
    EXPECT_EQ(text.find('{'), std::string::npos) << text;
    EXPECT_EQ(text.find("wevi "), std::string::npos) << text;
    for (const auto& option : page.options) EXPECT_NE(text.find(option.names), std::string::npos) << text;
    // insert reports false when the same text is already in the set, so two words sharing one page
    // text fail here.
    EXPECT_TRUE(seen.insert(text).second) << page.words;
  }
  EXPECT_NE(help_of({"remote", "snap"}).find("(1280 when not"), std::string::npos);
}

// The grammar of each page's words takes every option the page lists, and no option
// word of any page that this page does not list.
TEST(HelpPages, EachPageListsExactlyTheOptionsItsGrammarTakes) {
  // Starts with a few names of its own, so that refusal is tried with more than the options the
  // pages list.
  std::set<std::string> every{"--verbose", "-x", "--force"};
  for (const auto& page : help_pages())
    for (auto& name : option_names(page)) every.insert(std::move(name));
  for (const auto& page : help_pages()) {
    const auto words = split_words(page.words, " ");
    const auto listed = option_names(page);
    for (const auto& option : page.options) {
      for (const auto& name : split_words(option.names, ", ")) {
        auto args = words;
        // An option that takes a value gets "=1", as in --name=1, so that it is not stopped for a
        // missing value; a switch goes in bare.
        args.push_back(option.value.empty() ? name : name + "=1");
        // Only an "unknown" error fails. The command may still lack arguments and answer with its
        // usage, since nothing but the option is under test.
        EXPECT_FALSE(is_unknown(parse_error(args))) << testing::PrintToString(args) << ": " << parse_error(args);
      }
    }
    // Further words of `mcp stdio` belong to the MCP client; they are never refused.
    if (page.words == "mcp stdio") continue;
    for (const auto& name : every) {
      // Listed names were tried above; what remains must be refused on this page.
      if (std::ranges::find(listed, name) != listed.end()) continue;
      auto args = words;
      // The name goes in without a value, so the parser must refuse it as unknown before it could
      // complain of a missing value.
      args.push_back(name);
      EXPECT_NE(parse_error(args).find("unknown"), std::string::npos)
          << testing::PrintToString(args) << ": " << parse_error(args);
    }
  }
}

TEST(HelpPages, TypedProgramName) {
  EXPECT_EQ(typed_program_name("/usr/bin/wevi-remote"), "wevi-remote");
  EXPECT_EQ(typed_program_name("./wr"), "wr");
  EXPECT_EQ(typed_program_name("wz"), "wz");
  // With no name after the last slash, as for an empty path or "dir/", the fixed name is used, so
  // the help text does not lack a program name.
  EXPECT_EQ(typed_program_name(""), "wevi-remote");
  EXPECT_EQ(typed_program_name("dir/"), "wevi-remote");
}

}  // namespace wevi_cli::args::help_test
