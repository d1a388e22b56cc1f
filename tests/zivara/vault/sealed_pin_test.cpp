/*
 * Seals PINs under the master key of a directory and opens them again, so both calls must be given
 * the same directory. A value without the sealed prefix takes another path: blanks stay empty, and
 * plain text comes back trimmed and flagged as legacy. Neither of these needs the key, while
 * sealing a real PIN passes on whatever error the key loader gives.
 */
#include <gtest/gtest.h>

#include "zivara/vault/pin/sealed_pin.hpp"
#include "zivara/vault/temp_dir.hpp"

using namespace wevi_zivara::vault;

TEST(SealedPin, SealsTrimmedAndOpensWithoutLegacyFlag) {
  wevi_test::TempDir tmp;
  auto sealed = seal_pin(tmp.path(), "  4711-ab \t");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(sealed->starts_with("enc:v1:"));
  EXPECT_EQ(sealed->find("4711"), std::string::npos);
  auto opened = open_pin(tmp.path(), *sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->pin, "4711-ab");
  EXPECT_FALSE(opened->legacy);
  // Already sealed values pass through unchanged.
  auto again = seal_pin(tmp.path(), " " + *sealed + " ");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *sealed);
}

TEST(SealedPin, BlankAndLegacyValuesNeverTouchTheKeyFile) {
  wevi_test::TempDir tmp;
  for (std::string_view blank : {"", "   ", "\t\n"}) {
    auto sealed = seal_pin(tmp.path(), blank);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, "");
    auto opened = open_pin(tmp.path(), blank);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->pin, "");
    EXPECT_FALSE(opened->legacy);
  }
  auto legacy = open_pin(tmp.path(), " 123456 ");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->pin, "123456");
  EXPECT_TRUE(legacy->legacy);
  EXPECT_FALSE(std::filesystem::exists(tmp / ".host_pin_master.key"));
}

// Each directory gets its own master key, so the authentication tag made under a's key cannot
// verify under b's.
TEST(SealedPin, OpeningUnderAnotherDirectorysKeyFails) {
  wevi_test::TempDir a;
  wevi_test::TempDir b;
  auto sealed = seal_pin(a.path(), "9999");
  ASSERT_TRUE(sealed);
  auto opened = open_pin(b.path(), *sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "ChaCha20-Poly1305 vault authentication failed");
}

TEST(SealedPin, KeyLoaderErrorsPassThrough) {
  wevi_test::TempDir tmp;
  // Five bytes are no whole key. The loader must refuse and not make a new one, since PINs sealed
  // under a replaced key could no longer be opened.
  wevi_test::write_file(tmp / ".host_pin_master.key", "short");
  auto sealed = seal_pin(tmp.path(), "1234");
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().find("refusing to replace it"), std::string::npos);
  EXPECT_EQ(wevi_test::file_text(tmp / ".host_pin_master.key"), "short");
}
