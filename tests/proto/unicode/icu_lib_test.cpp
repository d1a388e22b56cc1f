#include "proto/unicode/icu_lib.hpp"

#include <gtest/gtest.h>

#include <string>

#include <unicode/uvernum.h>

namespace {

using wevi_proto::unicode::IcuLib;
using wevi_proto::unicode::load_icu;

TEST(IcuLib, LoadsTheVersionOfItsHeaders) {
  EXPECT_EQ(std::string(IcuLib::soname()), std::string("libicuuc.so.") + U_ICU_VERSION_SHORT);
  const IcuLib* icu = IcuLib::get();
  ASSERT_NE(icu, nullptr) << IcuLib::load_error();
  EXPECT_STREQ(IcuLib::load_error(), "");
  EXPECT_EQ(icu->char_type(0x0301), U_NON_SPACING_MARK);
  EXPECT_EQ(icu->char_type(0x00E9), U_LOWERCASE_LETTER);
  EXPECT_TRUE(icu->has_binary_property(0x0301, UCHAR_GRAPHEME_EXTEND));
  EXPECT_FALSE(icu->has_binary_property('a', UCHAR_GRAPHEME_EXTEND));

  UErrorCode err = U_ZERO_ERROR;
  UCaseMap* map = icu->casemap_open("", 0, &err);
  ASSERT_TRUE(U_SUCCESS(err));
  char out[16] = {};
  const std::string in = "\xC3\x89T\xC3\x89";  // ÉTÉ
  const int32_t n = icu->casemap_utf8_to_lower(map, out, sizeof out, in.data(), static_cast<int32_t>(in.size()), &err);
  icu->casemap_close(map);
  ASSERT_TRUE(U_SUCCESS(err));
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "\xC3\xA9t\xC3\xA9");
}

TEST(IcuLib, MissingLibraryOrEntryIsAnErrorNamingIt) {
  const std::string package = std::string("install libicu") + U_ICU_VERSION_SHORT;

  const auto missing = load_icu("libicuuc.so.0.absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("libicuuc.so.0.absent could not be loaded"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find(package), std::string::npos) << missing.error();

  // A library without ICU's entries: the table is absent, never half filled.
  const auto other = load_icu("libc.so.6");
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().find("libc.so.6 has no entry u_charType"), std::string::npos) << other.error();
  EXPECT_NE(other.error().find(package), std::string::npos) << other.error();
}

}  // namespace
