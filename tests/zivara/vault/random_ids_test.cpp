// Random ids from the secure source: the UUID forms peers parse.
#include "zivara/vault/os.hpp"

TEST(RandomUuid, HyphenatedFormIsAVersionFourUuid) {
  const std::string a = wevi_zivara::vault::random_uuid_hyphenated();
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-') << a;
  EXPECT_EQ(a[14], '4') << a;
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos) << a;
  EXPECT_NE(a, wevi_zivara::vault::random_uuid_hyphenated());
}
