#include <gtest/gtest.h>

#include "zivara/vault_stores/audit_scrub.hpp"

namespace e2ee = wevi_zivara::e2ee;

namespace {

TEST(SecurityAuditScrub, CutsThenRedactsAfterEachMarker) {
  struct Case {
    std::string detail;
    std::string stored;
  };
  const std::string long_tail(300 - 10, 'x');
  const Case cases[] = {
      {"client=Phone pin=123456 attempts=3", "client=Phone pin=[REDACTED]"},
      // "pin=" is handled first; then the earlier "token=" takes everything after it.
      {"a token=abc b pin=42 c", "a token=[REDACTED]"},
      {"client=x PIN=9999", "client=x PIN=[REDACTED]"},
      {"auth: bearer eyJhbGciOi", "auth: bearer [REDACTED]"},
      {"Authorization: BEARER abc", "Authorization: BEARER [REDACTED]"},
      {R"(body={"Pin":"1234","x":1})", R"(body={"Pin":[REDACTED])"},
      {"Password=hunter2 Secret=s", "Password=[REDACTED]"},
      {"nothing to hide", "nothing to hide"},
      // Other spellings: blanks, a colon, the URL-encoded "=", a value after one blank.
      {"client=x pin: 1234 attempts=3", "client=x pin: [REDACTED]"},
      {"client=x pin 1234 attempts=3", "client=x pin [REDACTED]"},
      {"passcode=9876", "passcode=[REDACTED]"},
      {"token =x rest", "token =[REDACTED]"},
      {"GET /pair?pin%3D1234", "GET /pair?pin%3D[REDACTED]"},
      {"q=Pin%3d55", "q=Pin%3d[REDACTED]"},
      {"body={'pin' : '77'}", "body={'pin' : [REDACTED]"},
      {"secret\tabcdefghijklmnopqrstuvwxyz", "secret\tabcdefghijklmnopqrstuvwxyz"},
      {"token abcdefghijklmnopqrstuvwxyz", "token [REDACTED]"},
      // A plain word after a secret word is not a value.
      {"pin mismatch for laptop", "pin mismatch for laptop"},
      {"pin check failed, token expired", "pin check failed, token expired"},
      {"", ""},
      // The cut comes first: a marker past character 260 is gone with it.
      {"0123456789" + long_tail.substr(0, 250) + "pin=1234", "0123456789" + long_tail.substr(0, 250)},
  };
  for (const Case& c : cases) EXPECT_EQ(e2ee::scrub_security_audit_detail(c.detail), c.stored) << c.detail;

  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "界";
  const std::string cut = e2ee::scrub_security_audit_detail(wide);
  EXPECT_EQ(cut.size(), 260u * 3) << "characters, not bytes";
  EXPECT_EQ(e2ee::scrub_security_audit_detail("a\xFF"
                                              "b"),
            "a\xEF\xBF\xBD"
            "b")
      << "invalid UTF-8 replaced";
}

}  // namespace
