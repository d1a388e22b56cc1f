/*
 * Checks the text that ties a typed secret to one handshake transcript, and the two verifiers that
 * judge it. The binding is one or two HMAC parts joined by a colon, and the mac helper computes
 * the expected parts without going through the function under test. Bindings, computed or altered
 * by hand, are then passed to the exact check, which accepts a match in the first part only, and
 * to the dynamic token check, which also accepts the second. A value-initialised transcript gives
 * no binding and verifies nothing.
 */
#include <gtest/gtest.h>

#include "proto/cloud_util/hmac.hpp"
#include "test_bytes.hpp"
#include "zivara/e2ee/channel_binding.hpp"

using namespace wevi_zivara::e2ee;
using wevi_test::transcript_of;

namespace {

// The transcript is the key and the text is the message. The result is 64 hex digits, which the
// length sums below rely on.
std::string mac(const Transcript& t, std::string_view text) {
  return wevi_proto::cloud::hmac_sha256_hex(t, wevi_zivara::vault::as_bytes(text));
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The secret is trimmed and its MAC is the first part. A second part covers the normalised form,
// without blanks and hyphens and with ASCII letters in upper case, but only when that form is not
// empty and differs from the trimmed text. So "12-34" gives two parts and "123456" gives one.
TEST(ChannelBinding, PartsOfTheBindingText) {
  const Transcript t = transcript_of(1);
  struct Case {
    std::string secret;
    std::string expected;
  };
  const Case cases[] = {
      {"123456", mac(t, "123456")},
      {"  123456\t", mac(t, "123456")},
      {"AB12CD", mac(t, "AB12CD")},  // already normal: one part
      {"ab12-cd", mac(t, "ab12-cd") + ":" + mac(t, "AB12CD")},
      {"12-34", mac(t, "12-34") + ":" + mac(t, "1234")},
      {"---", mac(t, "---")},                                                // normalises to nothing
      {"x\u00A0y\u3000z", mac(t, "x\u00A0y\u3000z") + ":" + mac(t, "XYZ")},  // Unicode blanks
      {"\u00E9a", mac(t, "\u00E9a") + ":" + mac(t, "\u00E9A")},              // only ASCII letters change case
      {"", ""},
      {" \t\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_pin_channel_binding(t, c.secret), c.expected) << c.secret;
  EXPECT_EQ(compute_pin_channel_binding(Transcript{}, "123456"), "");
  EXPECT_NE(compute_pin_channel_binding(transcript_of(2), "123456"), compute_pin_channel_binding(t, "123456"));
}

TEST(ChannelBinding, ExactPinCheck) {
  const Transcript t = transcript_of(3);
  const std::string pin = "Ab-12";
  const std::string binding = compute_pin_channel_binding(t, pin);
  EXPECT_TRUE(verify_exact_pin_channel_binding(t, binding, pin));
  EXPECT_TRUE(verify_exact_pin_channel_binding(t, " " + binding + " ", " Ab-12 "));
  // "AB12" is what "Ab-12" normalises to, yet its only part is the MAC of "AB12", and the exact
  // check wants the MAC of the PIN as set.
  EXPECT_FALSE(verify_exact_pin_channel_binding(t, compute_pin_channel_binding(t, "AB12"), pin));
  EXPECT_FALSE(verify_exact_pin_channel_binding(t, binding, "ab-12"));
  EXPECT_FALSE(verify_exact_pin_channel_binding(transcript_of(4), binding, pin));
  EXPECT_FALSE(verify_exact_pin_channel_binding(Transcript{}, compute_pin_channel_binding(Transcript{}, pin), pin));
  EXPECT_FALSE(verify_exact_pin_channel_binding(t, binding, "  "));
  EXPECT_FALSE(verify_exact_pin_channel_binding(t, "", pin));

  const std::string first = mac(t, pin);
  EXPECT_TRUE(verify_exact_pin_channel_binding(t, upper(first), pin));
  // 64 digits, a colon and 191 letters make 256 bytes, the longest binding accepted. The second
  // part is not even hex and does no harm, but one more byte gets the whole text refused although
  // its first part still matches.
  std::string trailing = first + ":" + std::string(191, 'q');  // 256 bytes in all
  ASSERT_EQ(trailing.size(), 256u);
  EXPECT_TRUE(verify_exact_pin_channel_binding(t, trailing, pin));
  trailing.push_back('q');
  EXPECT_FALSE(verify_exact_pin_channel_binding(t, trailing, pin));
  EXPECT_FALSE(verify_exact_pin_channel_binding(t, first.substr(1), pin));
  EXPECT_FALSE(verify_exact_pin_channel_binding(t, first.substr(0, 63) + "g", pin));
  // The right MAC in second place does not count for the exact check.
  EXPECT_FALSE(verify_exact_pin_channel_binding(t, "zz:" + first, pin));
}

TEST(ChannelBinding, DynamicTokenForgivesCaseBlanksAndHyphens) {
  const Transcript t = transcript_of(5);
  const std::string token = "K7Q2-M9XP";
  // The token normalises to K7Q2M9XP. The spellings with hyphens, blanks or small letters reach it
  // through their second part, and "K7Q2M9XP" through its only one.
  for (const std::string& typed : {std::string("K7Q2-M9XP"), std::string("k7q2m9xp"), std::string("k7q2-m9xp"),
                                   std::string("K 7 Q 2 M 9 X P"), std::string("K7Q2M9XP")}) {
    EXPECT_TRUE(verify_dynamic_token_channel_binding(t, compute_pin_channel_binding(t, typed), token)) << typed;
  }
  EXPECT_FALSE(verify_dynamic_token_channel_binding(t, compute_pin_channel_binding(t, "K7Q2M9XQ"), token));
  // A token that normalises to nothing must not match any binding.
  EXPECT_FALSE(verify_dynamic_token_channel_binding(t, compute_pin_channel_binding(t, "K7Q2M9XP"), "---"));
  EXPECT_FALSE(verify_dynamic_token_channel_binding(Transcript{}, mac(Transcript{}, "K7Q2M9XP"), token));

  const std::string good = mac(t, "K7Q2M9XP");
  const std::string junk(64, 'z');
  // A malformed first part does not stop the search, so the good MAC in second place is found. A
  // third part is not looked at, as the junk cases below show.
  EXPECT_TRUE(verify_dynamic_token_channel_binding(t, "not-hex:" + good, token));
  EXPECT_FALSE(verify_exact_pin_channel_binding(t, "not-hex:" + good, "K7Q2M9XP"));
  EXPECT_TRUE(verify_dynamic_token_channel_binding(t, upper(good) + ":" + junk, token));
  EXPECT_FALSE(verify_dynamic_token_channel_binding(t, junk + ":" + junk + ":" + good, token));
  EXPECT_FALSE(verify_exact_pin_channel_binding(t, junk + ":" + junk + ":" + good, "K7Q2M9XP"));
  // 64 + 1 + 192 = 257 bytes, one over the limit, so the matching first part does not help.
  std::string long_binding = good + ":" + std::string(192, 'a');
  ASSERT_EQ(long_binding.size(), 257u);
  EXPECT_FALSE(verify_dynamic_token_channel_binding(t, long_binding, token));
}
