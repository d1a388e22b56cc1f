// Known-answer tests of the primitives against their RFCs.
#include <gtest/gtest.h>

#include <algorithm>

#include "proto/cloud/ed25519.hpp"
#include "proto/cloud_util/hmac.hpp"
#include "test_bytes.hpp"
#include "zivara/e2ee/aead.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/e2ee/kdf.hpp"
#include "zivara/e2ee/pkey.hpp"

using namespace wevi_zivara::e2ee;
using wevi_test::hex;
using wevi_test::unhex;
using wevi_test::unhex_array;

namespace {

// Wraps the 32 bytes as they stand, with no clamping of the scalar here, so whatever the RFC
// demands of a private key has to happen inside the calls that use it.
Key32 x25519_private(std::string_view scalar_hex) { return Key32(unhex_array<32>(scalar_hex)); }

}  // namespace

// RFC 7748 sections 5.2 and 6.1.
TEST(Rfc7748, X25519ScalarMultiplicationAndDiffieHellman) {
  // The RFC prints this scalar unclamped: clamping turns its first byte a5 into a0 and its last
  // byte c4 into 44. The expected output therefore appears only if the agreement clamps.
  auto scalar = x25519_private("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto u = unhex_array<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  auto out = x25519_agree(scalar, u);
  ASSERT_TRUE(out);
  EXPECT_EQ(hex(out->span()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  auto alice = x25519_private("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = x25519_private("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_key(alice);
  auto bob_pub = x25519_public_key(bob);
  // Both results are dereferenced below, so a failed derivation has to end the test here.
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto k1 = x25519_agree(alice, *bob_pub);
  auto k2 = x25519_agree(bob, *alice_pub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hex(k1->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // k1 was just pinned to the RFC value, so equality with it pins k2 too and shows that both sides
  // reach one secret.
  EXPECT_EQ(hex(k2->span()), hex(k1->span()));
}

// RFC 8439 section 2.8.2.
TEST(Rfc8439, AeadSealsTheVectorAndRefusesAnyAlteration) {
  const std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  std::array<std::uint8_t, 32> key{};
  // Key bytes run from 0x80 to 0x9f, the last being 0x80 + 31.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const auto nonce = unhex_array<12>("070000004041424344454647");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string expected_ct =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
      "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
      "d26586cec64b6116";
  auto aead = ChaCha20Poly1305::create(key);
  ASSERT_TRUE(aead);
  // seal writes through a bare pointer, so the buffer must already have the text's length. The
  // cipher adds no padding, and the tag goes out separately.
  Bytes ct(text.size());
  Tag tag{};
  ASSERT_TRUE(aead->seal(nonce, aad, wevi_zivara::vault::as_bytes(text), ct.data(), tag));
  EXPECT_EQ(hex(ct), expected_ct);
  EXPECT_EQ(hex(tag), "1ae10b594f09e26a7e902ecbd0600691");

  Bytes plain(ct.size());
  ASSERT_TRUE(aead->open(nonce, aad, ct, plain.data(), tag));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), text);

  // The ciphertext and tag stay valid here; only the associated data differs by one bit, which
  // shows that the tag covers it.
  Bytes bad_aad = aad;
  bad_aad[0] ^= 1;
  EXPECT_FALSE(aead->open(nonce, bad_aad, ct, plain.data(), tag));
  Tag bad_tag = tag;
  // Changing the last byte, 0x91 to 0x11, catches a comparison that stops before the end of the
  // tag.
  bad_tag[15] ^= 0x80;
  EXPECT_FALSE(aead->open(nonce, aad, ct, plain.data(), bad_tag));
  // Sealing again after a failed open still gives the vector: the context recovers.
  ASSERT_TRUE(aead->seal(nonce, aad, wevi_zivara::vault::as_bytes(text), ct.data(), tag));
  EXPECT_EQ(hex(tag), "1ae10b594f09e26a7e902ecbd0600691");

  // Messages in a row in one direction each take their own nonce.
  auto other = nonce;
  other[0] ^= 1;
  Bytes other_ct(text.size());
  Tag other_tag{};
  ASSERT_TRUE(aead->seal(other, aad, wevi_zivara::vault::as_bytes(text), other_ct.data(), other_tag));
  // Same key and text, but another nonce gives another keystream. The seal after it goes back to
  // the first nonce and must reproduce the vector, so nothing of the previous nonce may linger in
  // the context.
  EXPECT_NE(hex(other_ct), expected_ct);
  ASSERT_TRUE(aead->seal(nonce, aad, wevi_zivara::vault::as_bytes(text), ct.data(), tag));
  EXPECT_EQ(hex(ct), expected_ct);
  EXPECT_EQ(hex(tag), "1ae10b594f09e26a7e902ecbd0600691");
  auto opener = ChaCha20Poly1305::create(key);
  ASSERT_TRUE(opener);
  ASSERT_TRUE(opener->open(other, aad, other_ct, plain.data(), other_tag));
  // plain already holds this text from the open above. Clearing it proves that the next open
  // writes it again.
  std::fill(plain.begin(), plain.end(), 0);
  ASSERT_TRUE(opener->open(nonce, aad, ct, plain.data(), tag));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
  // A genuine ciphertext and tag under the wrong nonce must fail as well.
  EXPECT_FALSE(opener->open(other, aad, ct, plain.data(), tag));
}

// RFC 5869 test cases 1 and 3.
TEST(Rfc5869, HkdfExtractAndExpand) {
  struct Case {
    Bytes salt, info;
    std::string prk, okm;
  };
  // The second row has neither salt nor info. HMAC pads a short key with zeros, so an empty salt
  // acts like the 32 zero bytes the RFC prescribes.
  const Case cases[] = {
      {unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {{},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // Both cases share this input. The parentheses matter: braces would make a vector of the two
  // bytes 22 and 11.
  const Bytes ikm(22, 0x0b);
  for (const Case& c : cases) {
    auto prk = hkdf_extract(c.salt, ikm);
    ASSERT_TRUE(prk);
    EXPECT_EQ(hex(prk->span()), c.prk);
    // The buffer's size is the requested length. 42 bytes need two SHA-256 blocks, 32 + 10, so the
    // chaining from one block to the next and the cut of the last are both exercised.
    Bytes okm(42);
    ASSERT_TRUE(hkdf_expand(prk->span(), c.info, okm));
    EXPECT_EQ(hex(okm), c.okm);
  }
}

// RFC 4231 test case 2 and RFC 8032 test 1.
TEST(Rfc4231And8032, HmacAndEd25519) {
  EXPECT_EQ(wevi_proto::cloud::hmac_sha256_hex(wevi_zivara::vault::as_bytes("Jefe"),
                                               wevi_zivara::vault::as_bytes("what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  auto keys =
      Ed25519Keypair::from_seed(unhex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->public_key_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The vector signs the empty message. Ed25519 signatures are deterministic, so the exact bytes
  // can be compared.
  auto sig = keys->sign_hex({});
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig,
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
            "595bbe24655141438e7a100b");
  // The 128 hex digits go back to 64 bytes and through the separate verify function, which must
  // agree with the signer on an empty message.
  EXPECT_TRUE(wevi_proto::cloud::ed25519_verify(keys->public_key(), unhex_array<64>(*sig), {}));
}
