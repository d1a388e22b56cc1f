// Hex codec and the SHA-256 / HMAC-SHA256 hex helpers.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "proto/cloud_util/digest.hpp"
#include "proto/cloud_util/hex.hpp"
#include "proto/cloud_util/hex_decode.hpp"
#include "proto/cloud_util/hmac.hpp"

namespace wevi_proto::cloud {
namespace {

std::string decoded(std::string_view text) {
  auto v = hex_decode_vec(text);
  return v ? "ok " + hex_encode(*v) : v.error();
}

TEST(HexDecode, CaseTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"00ABff", "ok 00abff"},
      {" 0aff\n", "ok 0aff"},
      {"\u00a0\u30000aff\u2029", "ok 0aff"},  // Unicode white space at both ends
      {"", "ok "},
      {" \t\r\n", "ok "},
      {"abc", "odd hex length"},
      {"ab cd", "odd hex length"},         // five bytes: the length test comes first
      {"ab  cd", "invalid hex char ' '"},  // white space inside is no digit
      {"zz", "invalid hex char 'z'"},      // the first byte of the pair is reported
      {"0z", "invalid hex char 'z'"},
      {"0x12", "invalid hex char 'x'"},
      {"\xc3\xa9\xc3\xa9", "invalid hex char '\xc3\x83'"},  // "éé": first byte 0xC3 shown as U+00C3
      {"0\xff", "invalid hex char '\xc3\xbf'"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decoded(text), want) << text;
}

TEST(HexDecode, FixedLengths) {
  const std::string k64(64, 'a');
  std::string padded = "  ";
  padded.append(k64).append("\n");
  const auto trimmed = hex_decode_32(padded);
  ASSERT_TRUE(trimmed.has_value());
  const std::string back = hex_encode(*trimmed);
  EXPECT_EQ(back, k64);
  EXPECT_EQ(hex_decode_32(std::string(62, 'a')).error(), "expected 32-byte hex string");
  EXPECT_EQ(hex_decode_32(std::string(65, 'a')).error(), "odd hex length");
  EXPECT_EQ(hex_decode_32("   ").error(), "expected 32-byte hex string");
  std::string bad_digit(64, 'a');
  bad_digit[63] = 'g';
  EXPECT_EQ(hex_decode_32(bad_digit).error(), "invalid hex char 'g'");
  const std::string s128(128, 'F');
  EXPECT_EQ(hex_encode(*hex_decode_64(s128)), std::string(128, 'f'));
  EXPECT_EQ(hex_decode_64(std::string(126, '0')).error(), "expected 64-byte hex string");
  EXPECT_EQ(hex_decode_64(k64).error(), "expected 64-byte hex string");
}

TEST(HexEncode, RoundTripsEveryByte) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = hex_encode(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*hex_decode_vec(text), all);
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex_str(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex_str("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(sha256_hex_str("abc\n"), sha256_hex_str("abc"));  // not trimmed
}

// RFC 4231 test cases 1, 2 and 6 (a 131-byte key, hashed first).
TEST(HmacSha256Hex, Rfc4231Vectors) {
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(HmacSha256Hex, KeyLengthRules) {
  const auto as_bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // A key longer than the block stands for its digest.
  const std::string key65(65, 'k');
  const auto digest65 = hex_decode_32(sha256_hex_str(key65));
  EXPECT_EQ(hmac_sha256_hex(key65, "m"), hmac_sha256_hex(*digest65, as_bytes("m")));
  // A 64-byte key is used as it is: its digest as the key gives another tag.
  const std::string key64(64, 'k');
  const auto digest64 = hex_decode_32(sha256_hex_str(key64));
  EXPECT_NE(hmac_sha256_hex(key64, "m"), hmac_sha256_hex(*digest64, as_bytes("m")));
  // Empty key and message are allowed.
  EXPECT_EQ(hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_NE(hmac_sha256_hex(" k", "m"), hmac_sha256_hex("k", "m"));  // not trimmed
  EXPECT_NE(hmac_sha256_hex("k", "m "), hmac_sha256_hex("k", "m"));
}

}  // namespace
}  // namespace wevi_proto::cloud
