#include "proto/url/launch_uri.hpp"

#include <gtest/gtest.h>

#include "proto/json/record.hpp"
#include "proto/url/percent.hpp"

namespace {

using namespace wevi_proto;
using url::ZivaraAppLaunchUri;

TEST(Percent, Encode) {
  EXPECT_EQ(url::percent_encode("a b/c~"), "a%20b%2Fc~");
  EXPECT_EQ(url::percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(url::percent_encode(""), "");
  EXPECT_EQ(url::percent_encode("AZaz09-._~!*'()+&="), "AZaz09-._~%21%2A%27%28%29%2B%26%3D");
}

TEST(Percent, Decode) {
  const std::pair<const char*, const char*> cases[] = {
      {"a+b%20c", "a b c"},   {"100%", "100%"}, {"%4", "%4"},   {"%zz1", "%zz1"}, {"%e9", "\xEF\xBF\xBD"},
      {"%C3%A9", "\xC3\xA9"}, {"%2b", "+"},     {"%%41", "%A"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url::percent_decode(in), out) << in;
}

TEST(LaunchUri, WritesTheSchemeLink) {
  ZivaraAppLaunchUri u{"h1", "t 1", "com.example.app", std::nullopt, true, "My App", std::nullopt};
  EXPECT_EQ(u.to_scheme_url(),
            "weviremote://launch?host=h1&target=t%201&pkg=com.example.app&standalone=1&title=My%20App");
  u.standalone = false;
  u.orientation = "";
  u.title = "   ";
  u.addr = " 10.0.0.2:9 ";
  EXPECT_EQ(
      u.to_scheme_url(),
      "weviremote://launch?host=h1&target=t%201&pkg=com.example.app&standalone=0&orientation=&addr=%2010.0.0.2%3A9%20");
}

TEST(LaunchUri, ParsesLinks) {
  const struct {
    const char* link;
    std::optional<ZivaraAppLaunchUri> value;
  } cases[] = {
      {"weviremote://launch?host=h&target=t&pkg=com.a.b", ZivaraAppLaunchUri{"h", "t", "com.a.b", {}, true, {}, {}}},
      {"weviremote://launch/?host=h&vm=t&pkg=com.a.b&standalone=FALSE",
       ZivaraAppLaunchUri{"h", "t", "com.a.b", {}, false, {}, {}}},
      {"weviremote://launch//?host=h&target=t&pkg=com.a.b&standalone=0",
       ZivaraAppLaunchUri{"h", "t", "com.a.b", {}, false, {}, {}}},
      {"weviremote://launch?standalone=0&host=h&target=t&pkg=com.a.b&standalone=no",
       ZivaraAppLaunchUri{"h", "t", "com.a.b", {}, true, {}, {}}},
      {"weviremote://launch?host=h&target=t&pkg=com.a.b&standalone=",
       ZivaraAppLaunchUri{"h", "t", "com.a.b", {}, true, {}, {}}},
      {"weviremote://launch?host=h+1&target=%E4%BD%A0&pkg=com.a.b&title=%20x%20&addr=1.2.3.4&junk&x=y",
       ZivaraAppLaunchUri{"h 1", "\xE4\xBD\xA0", "com.a.b", {}, true, " x ", "1.2.3.4"}},
      {"weviremote://launch?host=h&target=t&pkg=com.good.app&pkg=bad",
       ZivaraAppLaunchUri{"h", "t", "com.good.app", {}, true, {}, {}}},
      {"weviremote://launch?host=a&host=%20&target=t&vm=&pkg=com.a.b",
       ZivaraAppLaunchUri{"a", "t", "com.a.b", {}, true, {}, {}}},
      {"weviremote://launch?host=h&target=t&pkg=com.a.b&orientation=portrait&orientation=sideways",
       ZivaraAppLaunchUri{"h", "t", "com.a.b", {}, true, {}, {}}},
      {"weviremote://launch?host=h&target=t&pkg=com.a.b&orientation=%20Vertical%20",
       ZivaraAppLaunchUri{"h", "t", "com.a.b", "portrait", true, {}, {}}},
      {"weviremote://launch?host=h&target=t&pkg=com.a.b&orientation=l",
       ZivaraAppLaunchUri{"h", "t", "com.a.b", "landscape", true, {}, {}}},
      {"weviremote://launch?host=h&target=t&pkg=com.a.b&orientation=H",
       ZivaraAppLaunchUri{"h", "t", "com.a.b", {}, true, {}, {}}},
      {"weviremote://launch?HOST=h&target=t&pkg=com.a.b", std::nullopt},  // keys are case-sensitive
      {"weviremote://Launch?host=h&target=t&pkg=com.a.b", std::nullopt},
      {"WEVIREMOTE://launch?host=h&target=t&pkg=com.a.b", std::nullopt},
      {"weviremote://launch", std::nullopt},
      {"weviremote://launch?host=h&target=t&pkg=com", std::nullopt},
      {"weviremote://launch?host=h&target=t&pkg=.com.a", std::nullopt},
      {"weviremote://launch?host=h&target=t&pkg=com.a.", std::nullopt},
      {"weviremote://launch?host=h&target=t&pkg=com.a%20b", std::nullopt},
      {"weviremote://launch?host=h&pkg=com.a.b", std::nullopt},
      {"weviremote:/", std::nullopt},
      {"https://launch.example/launch?host=h&target=t&pkg=com.a.b", std::nullopt},  // web form needs the setting
  };
  for (const auto& c : cases) EXPECT_EQ(ZivaraAppLaunchUri::parse(c.link), c.value) << c.link;
}

TEST(LaunchUri, WebFormUsesTheConfiguredHost) {
  const ZivaraAppLaunchUri want{"h", "t", "com.a.b", {}, true, {}, {}};
  for (const char* link : {"https://go.example/launch?host=h&target=t&pkg=com.a.b",
                           "http://go.example/launch/?host=h&target=t&pkg=com.a.b"})
    EXPECT_EQ(ZivaraAppLaunchUri::parse(link, "go.example"), want) << link;
  for (const char* link :
       {"https://go.example.evil/launch?host=h&target=t&pkg=com.a.b",
        "https://go.examplelaunch?host=h&target=t&pkg=com.a.b", "ftp://go.example/launch?host=h&target=t&pkg=com.a.b"})
    EXPECT_EQ(ZivaraAppLaunchUri::parse(link, "go.example"), std::nullopt) << link;
}

TEST(LaunchUri, PackageNameRule) {
  std::string name(179, 'a');
  name[5] = '.';
  EXPECT_TRUE(url::is_safe_package_name(name + "b"));    // 180 bytes
  EXPECT_FALSE(url::is_safe_package_name(name + "bc"));  // 181
  EXPECT_TRUE(url::is_safe_package_name("a..b"));
  EXPECT_TRUE(url::is_safe_package_name("A-1_b.c"));
  for (const char* bad : {"", "com", ".a.b", "a.b.", "a.b c", "a.\xC3\xA9", "a.b/c"})
    EXPECT_FALSE(url::is_safe_package_name(bad)) << bad;
}

TEST(LaunchUri, SchemeLinkParsesBackToItsValue) {
  const ZivaraAppLaunchUri u{"host one", "vm/7", "com.a_b-c", "landscape", false, "T\xC3\xADtulo & more", "[::1]:5"};
  EXPECT_EQ(ZivaraAppLaunchUri::parse(u.to_scheme_url()), u);
}

TEST(LaunchUriJson, WriterAndReader) {
  const ZivaraAppLaunchUri u{"h", "t", "com.a.b", std::nullopt, true, std::nullopt, std::nullopt};
  const std::string text = json::write_text(u);
  EXPECT_EQ(text,
            R"({"host":"h","target":"t","package_name":"com.a.b","orientation":null,"standalone":true,"title":null})");
  EXPECT_EQ(json::read_text<ZivaraAppLaunchUri>(text), u);
  EXPECT_EQ(json::write_value(u).dump(),
            R"({"host":"h","orientation":null,"package_name":"com.a.b","standalone":true,"target":"t","title":null})");
  ZivaraAppLaunchUri with_addr = u;
  with_addr.addr = "a";
  with_addr.package_name = "not checked";
  EXPECT_EQ(json::read_text<ZivaraAppLaunchUri>(json::write_text(with_addr)), with_addr);

  EXPECT_EQ(json::read_text<ZivaraAppLaunchUri>(R"(["h","t","com.a.b",null,true,null])"), u);
  EXPECT_EQ(json::read_text<ZivaraAppLaunchUri>(R"(["h","t","com.a.b",null,true,null,"a"])")->addr, "a");
  EXPECT_EQ(json::read_text<ZivaraAppLaunchUri>(R"(["h","t","com.a.b",null,true])").error().message,
            "invalid length 5, expected struct ZivaraAppLaunchUri with 7 elements");
  EXPECT_EQ(json::read_text<ZivaraAppLaunchUri>("5").error().message,
            "invalid type: integer `5`, expected struct ZivaraAppLaunchUri");
  EXPECT_EQ(json::read_text<ZivaraAppLaunchUri>(R"({"host":"h","target":"t","package_name":"p"})").error().message,
            "missing field `standalone`");
  EXPECT_EQ(json::read_text<ZivaraAppLaunchUri>(
                R"({"host":"h","target":"t","package_name":"p","standalone":true,"addr":null})")
                ->addr,
            std::nullopt);
}

}  // namespace
