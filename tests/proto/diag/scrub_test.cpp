/*
 * Table tests for the two text scrubbers: the local form, which also flattens line breaks, and the
 * upload form, which keeps lines and masks IPv4 addresses as well. Each case pairs an input with
 * its full expected output, so text that must stay untouched is checked as strictly as text that
 * must go. The last test feeds both functions very long repetitive input and checks the result,
 * not the time taken.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto/diag/scrub.hpp"

namespace wevi_proto::diag {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

class LocalScrub : public ::testing::TestWithParam<Case> {};

TEST_P(LocalScrub, ReplacesPersonalData) {
  EXPECT_EQ(scrub_diagnostic_local_text(GetParam().input), GetParam().expected);
}

// A user name runs up to a slash, backslash, colon, comma, white space including the no-break
// space, or the end of the text. Where no name follows, as in "/home/ then", nothing is replaced.
// The directory name is matched with its case, so /HOME stays, and text that is already scrubbed
// comes out the same.
INSTANTIATE_TEST_SUITE_P(
    HomeDirectories, LocalScrub,
    ::testing::Values(Case{"open /home/alice/x and /home/bob/y", "open /home/<USER>/x and /home/<USER>/y"},
                      Case{"keep /home/<USER>/x", "keep /home/<USER>/x"},
                      Case{"/home/ then /home/carol/z", "/home/ then /home/<USER>/z"},
                      Case{"at /home/dave:12 and /home/eve,next", "at /home/<USER>:12 and /home/<USER>,next"},
                      Case{"C:\\Users\\Frank\\AppData", "C:\\Users\\<USER>\\AppData"},
                      Case{"c:/Users/hank/x and /Users/gina", "c:/Users/<USER>/x and /Users/<USER>"},
                      Case{"/home/jo\u00a0tail", "/home/<USER>\u00a0tail"},
                      Case{"/HOME/ivan stays", "/HOME/ivan stays"}));

// A secret word is matched in either case and also at the end of a longer one, as in mytoken or
// security_pin. After "=" the value ends at white space, "&", ";" or ")". With only a space
// between, the look of the value decides: 1234 and the run of 17 letters are replaced, while
// "mismatch" and "expired" stay. An address given as a password becomes <REDACTED>, not <EMAIL>.
INSTANTIATE_TEST_SUITE_P(
    SecretValues, LocalScrub,
    ::testing::Values(
        Case{"Authorization: Bearer abc.def next", "Authorization: Bearer <REDACTED> next"},
        Case{"GET /x?a=1&token=abc&pin=1234&z=2", "GET /x?a=1&token=<REDACTED>&pin=<REDACTED>&z=2"},
        Case{"mytoken=xyz", "mytoken=<REDACTED>"},
        Case{"access_token=abc refresh_token=def", "access_token=<REDACTED> refresh_token=<REDACTED>"},
        Case{"security_pin=9999", "security_pin=<REDACTED>"},
        Case{"(password=hunter2) secret=s3;next", "(password=<REDACTED>) secret=<REDACTED>;next"},
        Case{"token= empty", "token= empty"}, Case{"secret=<REDACTED> stays", "secret=<REDACTED> stays"},
        Case{"TOKEN=abc Password=def BEARER ghi", "TOKEN=<REDACTED> Password=<REDACTED> BEARER <REDACTED>"},
        Case{"password=bob@example.com", "password=<REDACTED>"},
        // Other spellings of a secret and its value.
        Case{"pin: 1234 ok", "pin: <REDACTED> ok"}, Case{"PIN 1234 ok", "PIN <REDACTED> ok"},
        Case{"passcode=abc next", "passcode=<REDACTED> next"}, Case{"token =x y", "token =<REDACTED> y"},
        Case{"GET /a?pin%3D1234&b=2", "GET /a?pin%3D<REDACTED>&b=2"}, Case{"secret\t:\tzz", "secret\t:\t<REDACTED>"},
        Case{"token abcdefghijklmnopq end", "token <REDACTED> end"},
        // A value already redacted is passed over, not what follows it.
        Case{R"({"token":"<REDACTED> token=abc"})", R"({"token":"<REDACTED> token=<REDACTED>"})"},
        // A plain word after a secret word is not a value.
        Case{"pin mismatch for laptop", "pin mismatch for laptop"}, Case{"token expired", "token expired"}));

// A string value loses its content but keeps its quotes, and a number is replaced without gaining
// any. An escaped quote inside the value does not end it, which also holds when the whole JSON is
// itself escaped one level deeper. null and nested objects stay, and so does token_type, because
// there the secret word does not end the key.
INSTANTIATE_TEST_SUITE_P(
    JsonSecrets, LocalScrub,
    ::testing::Values(Case{R"({"access_token":"abc","user":"x"})", R"({"access_token":"<REDACTED>","user":"x"})"},
                      Case{R"({"pin": 1234, "x":1})", R"({"pin": <REDACTED>, "x":1})"},
                      Case{R"({"Password" : "a\"b", "k":2})", R"({"Password" : "<REDACTED>", "k":2})"},
                      Case{R"(body={\"refresh_token\":\"abc\",\"n\":1})",
                           R"(body={\"refresh_token\":\"<REDACTED>\",\"n\":1})"},
                      Case{R"({\"password\":\"a\\\"b\"})", R"({\"password\":\"<REDACTED>\"})"},
                      Case{R"({"token":null,"token_type":"bearer"})", R"({"token":null,"token_type":"bearer"})"},
                      Case{R"({"secret":{"nested":1}})", R"({"secret":{"nested":1}})"}));

// An address needs exactly one "@", text before it, and a dot inside the domain with text before
// that dot. Surrounding brackets, a "user=" prefix and double spaces survive.
INSTANTIATE_TEST_SUITE_P(EmailAddresses, LocalScrub,
                         ::testing::Values(Case{"mail alice@example.com now", "mail <EMAIL> now"},
                                           Case{"to <bob@example.org>,", "to <<EMAIL>>,"},
                                           Case{"user=carol@example.net", "user=<EMAIL>"},
                                           Case{"a  b@c.de", "a  <EMAIL>"}, Case{"a@b@c.com", "a@b@c.com"},
                                           Case{"dave@localhost", "dave@localhost"},
                                           Case{"x@.com @example.com", "x@.com @example.com"}));

// CR and LF are replaced one for one, so a CRLF pair leaves two spaces.
INSTANTIATE_TEST_SUITE_P(LineBreaks, LocalScrub, ::testing::Values(Case{"a\r\nb\nc", "a  b c"}, Case{"", ""}));

class UploadScrub : public ::testing::TestWithParam<Case> {};

TEST_P(UploadScrub, MasksAddressesAndKeepsLines) {
  EXPECT_EQ(scrub_diagnostic_upload_text(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ipv4, UploadScrub,
    ::testing::Values(Case{"from 192.168.1.20 ok", "from 192.168.*.* ok"},
                      Case{"127.0.0.1 and 0.0.0.0", "127.0.0.1 and 0.0.0.0"},
                      Case{"10.0.300.1 and 1.2.3.4.5 and v1.2.3", "10.0.300.1 and 1.2.3.4.5 and v1.2.3"},
                      Case{"ip=10.1.2.3:443", "ip=10.1.*.*:443"}, Case{"010.001.002.003", "010.001.*.*"},
                      Case{"a1.2.3.4 1.2.3.4a", "a1.2.3.4 1.2.3.4a"}, Case{"a\nb\n\n", "a\nb\n\n"},
                      Case{"x 10.0.0.1\r\ny", "x 10.0.*.* \ny"},
                      Case{"/home/zed/a 8.8.8.8\nmail z@x.io", "/home/<USER>/a 8.8.*.*\nmail <EMAIL>"}));

// Inputs built to make a naive scrubber quadratic; the results show every
// repetition was still examined.
TEST(ScrubAdversarial, RepeatedMarkersAreHandledInOnePass) {
  std::string homes;
  for (int i = 0; i < 100'000; ++i) homes += "/home/";
  // Each marker is followed directly by a slash, so there is no name to replace.
  EXPECT_EQ(scrub_diagnostic_local_text(homes), homes);

  std::string tokens;
  for (int i = 0; i < 100'000; ++i) tokens += "token=";
  // "=" does not end a value, so the first token takes all the rest as its value and one mark
  // remains.
  EXPECT_EQ(scrub_diagnostic_local_text(tokens), "token=<REDACTED>");

  std::string bearers;
  std::string expected;
  for (int i = 0; i < 50'000; ++i) {
    // The second word of each pair is taken as the value of the first, which gives one mark per
    // pair.
    bearers += "Bearer Bearer ";
    expected += "Bearer <REDACTED> ";
  }
  EXPECT_EQ(scrub_diagnostic_local_text(bearers), expected);

  std::string json_pins;
  for (int i = 0; i < 50'000; ++i) json_pins += "\"pin\":";
  const std::string json_result = scrub_diagnostic_local_text(json_pins);
  // The quoted key that follows is read as the string value of the first one, so the colon after
  // it remains.
  EXPECT_TRUE(json_result.starts_with("\"pin\":\"<REDACTED>\":")) << json_result.substr(0, 40);

  const std::string long_local(50'000, 'a');
  // "=" splits the word: the left half has no dot after its "@" and stays, while the right half is
  // a complete address.
  const std::string email_word = long_local + "@x=" + long_local + "@b.co";
  EXPECT_EQ(scrub_diagnostic_local_text(email_word), long_local + "@x=<EMAIL>");

  std::string ats;
  for (int i = 0; i < 100'000; ++i) ats += "a@";
  ats += "b.c";
  EXPECT_EQ(scrub_diagnostic_upload_text(ats), ats);

  std::string addresses;
  // The repetitions join into one dotted run of far more than four parts, so nothing in it is an
  // address.
  for (int i = 0; i < 30'000; ++i) addresses += "1.2.3.";
  EXPECT_EQ(scrub_diagnostic_upload_text(addresses), addresses);
}

}  // namespace
}  // namespace wevi_proto::diag
