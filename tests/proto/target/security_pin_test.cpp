// The static security PIN strength rule: trimming, byte lengths, white space,
// character classes and the weak list, in that order.
#include "proto/target/security_pin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wevi_proto {
namespace {

constexpr std::string_view kShort = "安全密码长度不能少于 8 位（建议包含字母与数字组合以抵御暴力破解）";
constexpr std::string_view kLong = "安全密码长度不能超过 64 位";
constexpr std::string_view kBlank = "安全密码不能包含空白字符";
constexpr std::string_view kClasses = "安全密码复杂度不足：请至少组合使用字母、数字或符号中的两种";
constexpr std::string_view kWeak = "该安全密码属于常见弱口令，请更换为更高强度的密码";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string pin;
  std::string expected;  // the accepted PIN, or the refusal
  bool accepted;
};

TEST(ValidateStrongSecurityPin, Table) {
  const std::string ideograph = "密";  // 3 bytes
  const Case cases[] = {
      {"  ab12cd3  ", std::string(kShort), false},  // 7 bytes once trimmed
      {" \t\n\u3000\u00a0 ", std::string(kShort), false},
      {"", std::string(kShort), false},
      {"ab12cd34", "ab12cd34", true},
      {"\u2003 Ab12Cd34\u3000\n", "Ab12Cd34", true},
      {repeat("a1", 32), repeat("a1", 32), true},
      {repeat("a1", 32) + "b", std::string(kLong), false},
      {repeat(ideograph, 4), std::string(kClasses), false},
      {repeat(ideograph, 2) + "ab", repeat(ideograph, 2) + "ab", true},
      {repeat(ideograph, 22), std::string(kLong), false},
      {"ab12\u00a0cd34", std::string(kBlank), false},
      {"ab12\u3000cd34", std::string(kBlank), false},
      {"ab12 cd34", std::string(kBlank), false},
      {"ab12\u0085cd34", std::string(kBlank), false},
      {"ab12\u0001cd34", "ab12\u0001cd34", true},
      {"ab12\u0080cd34", "ab12\u0080cd34", true},
      {"\u0001\u0002\u0003\u0004\u0005\u0006\u0007\u0008", std::string(kClasses), false},
      {"aaaaaaaa", std::string(kClasses), false},
      {"12345678", std::string(kClasses), false},
      {"123456789", std::string(kClasses), false},
      {"PassWord", std::string(kClasses), false},
      {"!@#$%^&*", std::string(kClasses), false},
      {"abcdefg!", "abcdefg!", true},
      {"1234567-", "1234567-", true},
      {"密码12345", "密码12345", true},
      {"🔑🔑a", "🔑🔑a", true},
      {"PASSWORD123", std::string(kWeak), false},
      {"Admin123", std::string(kWeak), false},
      {"wevi1234", std::string(kWeak), false},
      {"  qwerty123 ", std::string(kWeak), false},
      {"admin1234", "admin1234", true},
      {"xadmin123", "xadmin123", true},
      {"admin123!", "admin123!", true},
  };
  for (const Case& c : cases) {
    const auto r = validate_strong_security_pin(c.pin);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.pin << ": " << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r) << c.pin;
      EXPECT_EQ(r.error(), c.expected) << c.pin;
      EXPECT_EQ(r.error().find(c.pin), c.pin.empty() ? 0 : std::string::npos);
    }
  }
}

TEST(ValidateStrongSecurityPin, EveryMixedWeakEntryIsRefusedInAnyAsciiCase) {
  for (std::string_view weak : {"qwerty123", "password1", "password123", "abc12345", "abcd1234", "a1234567", "1111111a",
                                "admin123", "wevi1234"}) {
    std::string upper(weak);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& pin : {std::string(weak), upper}) {
      const auto r = validate_strong_security_pin(pin);
      ASSERT_FALSE(r) << pin;
      EXPECT_EQ(r.error(), kWeak) << pin;
    }
    EXPECT_TRUE(validate_strong_security_pin(std::string(weak) + "9")) << weak;
    EXPECT_TRUE(validate_strong_security_pin("x" + std::string(weak))) << weak;
  }
}

}  // namespace
}  // namespace wevi_proto
