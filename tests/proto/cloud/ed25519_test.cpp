// Ed25519 verification with its three distinct faults, against RFC 8032's
// vectors and against signatures and verdicts of the openssl tool.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "proto/cloud/ed25519.hpp"
#include "proto/cloud_util/hex_decode.hpp"
#include "support.hpp"
#include "support/small_order_keys.hpp"

namespace wevi_proto::cloud {
namespace {

using Key = std::array<std::uint8_t, 32>;
using Sig = std::array<std::uint8_t, 64>;

Key key_of(std::string_view hex) { return *hex_decode_32(hex); }
Sig sig_of(std::string_view hex) { return *hex_decode_64(hex); }

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string verdict(const Key& key, const Sig& sig, std::string_view message) {
  const auto r = ed25519_verify(key, sig, bytes(message));
  return r ? "ok" : std::string(ed25519_fault_text(r.error()));
}

// The group order L, little-endian, and S + L for a valid S (same point,
// non-canonical scalar).
constexpr Key kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
Sig with_s_plus_order(Sig sig) {
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

// RFC 8032 section 7.1, tests 1 and 2.
constexpr std::string_view kPub1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kSig1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";
constexpr std::string_view kPub2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kSig2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
    "0d291612bb0c00";

TEST(Ed25519, Rfc8032Vectors) {
  EXPECT_EQ(verdict(key_of(kPub1), sig_of(kSig1), ""), "ok");
  EXPECT_EQ(verdict(key_of(kPub2), sig_of(kSig2), "\x72"), "ok");
  EXPECT_EQ(verdict(key_of(kPub1), sig_of(kSig1), "x"), "Verification equation was not satisfied");
  EXPECT_EQ(verdict(key_of(kPub2), sig_of(kSig1), ""), "Verification equation was not satisfied");
}

TEST(Ed25519, ScalarAtOrAboveTheOrderIsRefusedBeforeTheEquation) {
  const Sig sig = sig_of(kSig1);
  EXPECT_EQ(verdict(key_of(kPub1), with_s_plus_order(sig), ""), "Cannot use scalar with high-bit set");
  Sig at_order = sig;
  std::copy(kOrder.begin(), kOrder.end(), at_order.begin() + 32);
  EXPECT_EQ(verdict(key_of(kPub1), at_order, ""), "Cannot use scalar with high-bit set");
  Sig below = at_order;
  below[32] -= 1;  // L - 1 is canonical: only the equation fails
  EXPECT_EQ(verdict(key_of(kPub1), below, ""), "Verification equation was not satisfied");
}

TEST(Ed25519, PointDecoding) {
  Key identity{};
  identity[0] = 1;
  Key three{};
  three[0] = 3;  // y = 3 is on the curve
  Key two{};
  two[0] = 2;  // y = 2 is not: x^2 has no root
  Key seven{};
  seven[0] = 7;  // nor is y = 7
  Key y_is_p{};  // y = 2^255 - 19, a non-canonical 0
  y_is_p.fill(0xff);
  y_is_p[0] = 0xed;
  y_is_p[31] = 0x7f;
  Key y_is_p_plus_1 = y_is_p;  // a non-canonical 1 (the identity)
  y_is_p_plus_1[0] = 0xee;
  Key negative_zero = identity;  // x = 0 with the sign bit set
  negative_zero[31] = 0x80;
  const std::pair<Key, bool> cases[] = {
      {key_of(kPub1), true}, {key_of(kPub2), true}, {identity, true},       {three, true},          {two, false},
      {seven, false},        {y_is_p, false},       {y_is_p_plus_1, false}, {negative_zero, false},
  };
  for (const auto& [key, ok] : cases) EXPECT_EQ(ed25519_point_decodes(key), ok) << hex_encode(key);
  EXPECT_EQ(verdict(two, sig_of(kSig1), ""), "Cannot decompress Edwards point");
  // The point test comes before the scalar test.
  EXPECT_EQ(verdict(two, with_s_plus_order(sig_of(kSig1)), ""), "Cannot decompress Edwards point");
}

// Small-order keys are not refused on their own: with the identity as key,
// R = [S]B signs every message (here S = 1, R = B).
TEST(Ed25519, SmallOrderKeyIsNotRefusedByItself) {
  Key identity{};
  identity[0] = 1;
  Sig sig{};
  sig[0] = 0x58;
  std::fill(sig.begin() + 1, sig.begin() + 32, 0x66);
  sig[32] = 1;
  EXPECT_EQ(verdict(identity, sig, "anything"), "ok");
}

// Other encodings of the identity, with the signature above that holds for it:
// the equation would pass, so only the decoding rules refuse them.
TEST(Ed25519, NonCanonicalKeysAreRefusedWhereTheEquationWouldHold) {
  Sig sig{};
  sig[0] = 0x58;
  std::fill(sig.begin() + 1, sig.begin() + 32, 0x66);
  sig[32] = 1;
  Key negative_zero{};  // y = 1 with the sign bit set: x = 0 has no negative form
  negative_zero[0] = 1;
  negative_zero[31] = 0x80;
  Key y_is_p_plus_1{};  // y = p + 1, a non-canonical 1
  y_is_p_plus_1.fill(0xff);
  y_is_p_plus_1[0] = 0xee;
  y_is_p_plus_1[31] = 0x7f;
  for (const Key& key : {negative_zero, y_is_p_plus_1}) {
    EXPECT_EQ(verdict(key, sig, "anything"), "Cannot decompress Edwards point") << hex_encode(key);
    EXPECT_EQ(verdict(key, with_s_plus_order(sig), "anything"), "Cannot decompress Edwards point") << hex_encode(key);
  }
}

TEST(Ed25519, KeysTheLibraryGeneratesDecode) {
  for (int i = 0; i < 20; ++i) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                             &EVP_PKEY_free);
    ASSERT_TRUE(pkey);
    Key key{};
    std::size_t len = key.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &len), 1);
    ASSERT_EQ(len, key.size());
    EXPECT_TRUE(ed25519_point_decodes(key)) << hex_encode(key);
  }
}

// Signed cloud records keep plain verification, where the key 0100...00 with R = identity
// and S = 0 passes for any message; identity keys are refused in every small-order encoding.
TEST(Ed25519, SmallOrderKeysAreUnusableAsIdentities) {
  const std::vector<std::string> small = wevi_test::small_order_key_hexes();
  ASSERT_EQ(small.size(), 14u);
  for (const std::string& hex : small) {
    EXPECT_TRUE(ed25519_small_order(key_of(hex))) << hex;
    EXPECT_FALSE(ed25519_identity_key_usable(key_of(hex))) << hex;
  }
  const Sig forged = sig_of(wevi_test::identity_r_zero_s_signature_hex());
  for (const std::string_view message : {std::string_view("a"), std::string_view("any transcript at all")}) {
    EXPECT_EQ(verdict(key_of(small[2]), forged, message), "ok") << "plain verification takes the forgery";
  }
  test::OpensslAuthority authority;
  ASSERT_TRUE(authority.ready()) << "the openssl tool could not make a key";
  for (const std::string& hex : {std::string(kPub1), std::string(kPub2), authority.pubkey_hex()}) {
    EXPECT_FALSE(ed25519_small_order(key_of(hex))) << hex;
    EXPECT_TRUE(ed25519_identity_key_usable(key_of(hex))) << hex;
  }
  // One bit away from a small-order point is an ordinary candidate, judged by decoding.
  Key near = key_of(small[6]);
  near[0] ^= 1;
  EXPECT_FALSE(ed25519_small_order(near));
}

TEST(Ed25519, AgreesWithOpensslTool) {
  test::OpensslAuthority authority;
  ASSERT_TRUE(authority.ready()) << "the openssl tool could not make a key";
  const Key key = key_of(authority.pubkey_hex());
  // (The tool cannot sign an empty input; the RFC vector covers that.)
  for (const std::string_view message : {std::string_view("w"), std::string_view("wevi:a:b:1:2"),
                                         std::string_view("\xe4\xb8\xad\xe6\x96\x87 and more")}) {
    const std::string sig_hex = authority.sign_hex(message);
    ASSERT_EQ(sig_hex.size(), 128u);
    const Sig sig = sig_of(sig_hex);
    Sig flipped_r = sig;
    flipped_r[0] ^= 1;
    Sig flipped_s = sig;
    flipped_s[40] ^= 1;
    const std::string as_text(reinterpret_cast<const char*>(sig.data()), sig.size());
    EXPECT_EQ(verdict(key, sig, message), "ok");
    EXPECT_TRUE(authority.openssl_verifies(message, as_text));
    // Tampered signatures and messages: both sides refuse.
    for (const Sig& bad : {flipped_r, flipped_s, with_s_plus_order(sig)}) {
      EXPECT_NE(verdict(key, bad, message), "ok");
      EXPECT_FALSE(authority.openssl_verifies(message, std::string(reinterpret_cast<const char*>(bad.data()), 64)));
    }
    const std::string other = std::string(message) + "!";
    EXPECT_EQ(verdict(key, sig, other), "Verification equation was not satisfied");
    EXPECT_FALSE(authority.openssl_verifies(other, as_text));
  }
}

}  // namespace
}  // namespace wevi_proto::cloud
