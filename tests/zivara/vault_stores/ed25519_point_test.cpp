/*
 * Checks which 32-byte strings decode to a point on the Ed25519 curve, first with fixed encodings
 * around the edge cases and then with generated keys. Hex text goes through one helper, so input
 * that does not decode to 32 bytes counts as invalid too.
 */
#include <gtest/gtest.h>

#include "zivara/vault/text.hpp"
#include "zivara/vault_stores/ed25519_point.hpp"
#include "store_test_util.hpp"

namespace {

// The length test must come before the span, whose fixed extent of 32 may not be laid over a
// shorter buffer.
bool valid_hex(std::string_view hex) {
    auto bytes = wevi_zivara::vault::hex_decode(hex);
    if (!bytes || bytes->size() != 32) return false;
    return wevi_zivara::vault_stores::is_valid_ed25519_point(std::span<const std::uint8_t, 32>(bytes->data(), 32));
}

}  // namespace

TEST(Ed25519Point, DecodesAsRfc8032) {
    struct Case {
        std::string_view hex;
        bool valid;
        std::string_view why;
    };
    // The bytes are y in little-endian order, with the sign of x in the top bit of the last byte.
    // So 03 followed by zeros is y = 3, and a final 80 on y = 1 asks for a negative x where x is
    // 0.
    const Case cases[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true, "RFC 8032 test 1 key"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", true, "RFC 8032 test 2 key"},
        {"0300000000000000000000000000000000000000000000000000000000000000", true, "y = 3 is on the curve"},
        {"0100000000000000000000000000000000000000000000000000000000000000", true, "the neutral point"},
        {"0200000000000000000000000000000000000000000000000000000000000000", false, "y = 2: x^2 not a square"},
        {"0700000000000000000000000000000000000000000000000000000000000000", false, "y = 7: x^2 not a square"},
        {"0100000000000000000000000000000000000000000000000000000000000080", false, "x = 0 with the sign bit"},
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p is not canonical"},
    };
    for (const Case& c : cases) EXPECT_EQ(valid_hex(c.hex), c.valid) << c.why;
}

TEST(Ed25519Point, GeneratedKeysAreValid) {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(valid_hex(wevi_test::fresh_pubkey_hex()));
}
