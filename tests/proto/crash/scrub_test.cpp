// The crash text scrubber: home folders, bearer tokens, e-mail and IPv4
// addresses word by word, and the values after secret markers.
#include <string>

#include "proto/crash/scrub.hpp"

namespace wevi_proto::crash {
namespace {

// Runs pairs of input and expected text through the scrubber, with one parameterised test body
// shared by the groups of cases below. Each group covers one kind of personal data, and rows whose
// text stays the same mark where a rule must not reach. The final test is separate and deals with
// length.
struct Case {
  std::string input;
  std::string expected;
};

class CrashScrub : public ::testing::TestWithParam<Case> {};

// The second pass must leave the placeholders alone, because the upload scrubs texts again that
// were already scrubbed when the report was stored.
TEST_P(CrashScrub, ReplacesPersonalDataAndIsStableWhenRunAgain) {
  const std::string once = scrub_crash_text(GetParam().input);
  EXPECT_EQ(once, GetParam().expected);
  EXPECT_EQ(scrub_crash_text(once), once);
}

// A slash, colon, quote, tab or no-break space ends the user name, but a comma does not, so
// ",next" disappears with the name. An empty name is left as it is, and /HOME shows that case
// matters.
INSTANTIATE_TEST_SUITE_P(
    HomeFolders, CrashScrub,
    ::testing::Values(Case{"open /home/alice/x and /home/bob/y", "open /home/<USER>/x and /home/<USER>/y"},
                      Case{"C:\\Users\\Frank\\AppData", "C:\\Users\\<USER>\\AppData"},
                      Case{"c:/Users/hank/x and /Users/gina\tz", "c:/Users/<USER>/x and /Users/<USER>\tz"},
                      Case{"ends in /home/", "ends in /home/"}, Case{"keep /home/<USER>/x", "keep /home/<USER>/x"},
                      Case{"at /home/dave:12 and \"/home/eve\"", "at /home/<USER>:12 and \"/home/<USER>\""},
                      Case{"/home/ivy,next", "/home/<USER>"}, Case{"/home/jo\u00a0tail", "/home/<USER>\u00a0tail"},
                      Case{"/HOME/ivan stays", "/HOME/ivan stays"}));

INSTANTIATE_TEST_SUITE_P(
    BearerTokens, CrashScrub,
    ::testing::Values(Case{"Authorization: Bearer abc.def, next", "Authorization: Bearer <REDACTED>, next"},
                      Case{"Bearer one then bearer two", "Bearer <REDACTED> then bearer <REDACTED>"},
                      Case{"Bearer <REDACTED> stays", "Bearer <REDACTED> stays"},
                      Case{"'Bearer x'", "'Bearer <REDACTED>'"}, Case{"Bearer  double", "Bearer  double"}));

INSTANTIATE_TEST_SUITE_P(
    Addresses, CrashScrub,
    ::testing::Values(Case{"mail (alice@example.com) now", "mail (<EMAIL>) now"},
                      Case{"a@b@c.com and bob@.example.com stay", "a@b@c.com and bob@.example.com stay"},
                      Case{"@example.com stays", "@example.com stays"},
                      Case{"peer 192.168.1.20:8080 up", "peer <IPV4>:8080 up"},
                      Case{"0.0.0.0 and 127.0.0.1:80 stay", "0.0.0.0 and 127.0.0.1:80 stay"},
                      Case{"256.1.1.1 and 1.2.3.4.5 and ip=10.0.0.5 stay",
                           "256.1.1.1 and 1.2.3.4.5 and ip=10.0.0.5 stay"},
                      Case{"[10.1.2.3], 010.001.002.003", "[<IPV4>], <IPV4>"},
                      Case{"two  spaces\nand\n\nlines 10.0.0.1\n", "two  spaces\nand\n\nlines <IPV4>\n"},
                      Case{"10.0.0.1:1:10.0.0.1", "<IPV4>:1:<IPV4>"}));

INSTANTIATE_TEST_SUITE_P(
    SecretValues, CrashScrub,
    ::testing::Values(Case{"GET /x?access_token=abc123&x=1", "GET /x?access_token=<REDACTED>&x=1"},
                      Case{R"({"pin":"482913","ok":1})", R"({"pin":"<REDACTED>","ok":1})"},
                      Case{R"("Pin": 482913)", R"("Pin": <REDACTED>)"},
                      Case{"PASSWORD=hunter2 ok secret=s3 token=abc",
                           "PASSWORD=<REDACTED> ok secret=<REDACTED> token=<REDACTED>"},
                      Case{"pin: 10.0.0.7", "pin: <REDACTED>"}, Case{"BEARER xyz", "BEARER <REDACTED>"},
                      Case{"pin mismatch", "pin mismatch"},
                      Case{R"("token":"<REDACTED> x token=abc")", R"("token":"<REDACTED> x token=<REDACTED>")"},
                      // The inner value replaced makes the outer word long enough to be a value.
                      Case{"pin q@pin=abcdefghi end", "pin <REDACTED> end"}));

// The literals are split after \xff because the following b would otherwise be read as another hex
// digit.
INSTANTIATE_TEST_SUITE_P(Texts, CrashScrub,
                         ::testing::Values(Case{"", ""}, Case{"plain text", "plain text"},
                                           Case{"a\xff"
                                                "b",
                                                "a\xEF\xBF\xBD"
                                                "b"}));

TEST(CrashScrub, NeverCutsAndCutsOnlyOnRequest) {
  const std::string long_text(5000, 'x');
  EXPECT_EQ(scrub_crash_text(long_text), long_text);
  // The limit counts characters, not bytes: two of these letters take four bytes in UTF-8.
  EXPECT_EQ(scrub_and_cut("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
}

}  // namespace
}  // namespace wevi_proto::crash
