// Application entries: writers, both readers, lists and the debug form.
#include "proto/content/app_entry.hpp"

#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

using A = ZivaraAppEntry;

const Obj kApp = {{"package_name", R"("com.android.settings")"},
                  {"label", R"("Settings")"},
                  {"version_name", R"("15")"},
                  {"is_game", "false"},
                  {"recommended_orientation", R"("portrait")"}};

TEST(AppEntry, WritersOmitAnAbsentIcon) {
  A a{"com.android.settings", "Settings", "15", false, "portrait", std::nullopt};
  EXPECT_EQ(json::write_text(a), R"({"package_name":"com.android.settings","label":"Settings",)"
                                 R"("version_name":"15","is_game":false,"recommended_orientation":"portrait"})");
  a.icon_data_url = "data:image/png;base64,iVBORw0=";
  a.is_game = true;
  const std::string text = json::write_text(a);
  EXPECT_EQ(text,
            R"({"package_name":"com.android.settings","label":"Settings","version_name":"15",)"
            R"("is_game":true,"recommended_orientation":"portrait","icon_data_url":"data:image/png;base64,iVBORw0="})");
  const std::string printed = json::dump_value(json::write_value(a));
  EXPECT_EQ(printed,
            R"({"icon_data_url":"data:image/png;base64,iVBORw0=","is_game":true,"label":"Settings",)"
            R"("package_name":"com.android.settings","recommended_orientation":"portrait","version_name":"15"})");
  EXPECT_EQ(read_both<A>(text), a);
  EXPECT_EQ(read_both<A>(printed), a);
}

TEST(AppEntry, IconNullReadsAbsentAndEmptyStaysPresent) {
  const auto null_icon = read_both<A>(kApp.set("icon_data_url", "null").text());
  ASSERT_TRUE(null_icon);
  EXPECT_FALSE(null_icon->icon_data_url);
  EXPECT_EQ(json::write_text(*null_icon), kApp.text());
  const auto empty_icon = read_both<A>(kApp.set("icon_data_url", R"("")").text());
  ASSERT_TRUE(empty_icon);
  EXPECT_EQ(empty_icon->icon_data_url, "");
  EXPECT_EQ(json::write_text(*empty_icon), kApp.set("icon_data_url", R"("")").text());
}

TEST(AppEntry, ReaderCases) {
  const std::string length = "expected struct ZivaraAppEntry with 6 elements";
  expect_outcomes<A>({
      {kApp.reversed().text(), "ok"},
      {kApp.set("recommended_orientation", R"("sideways")").text(), "ok"},
      {kApp.set("future", R"({"x":[true]})").text(), "ok"},
      {kApp.drop("is_game").text(), "missing field `is_game`"},
      {kApp.drop("label").drop("recommended_orientation").text(), "missing field `label`"},
      {kApp.set("is_game", "1").text(), "invalid type: integer `1`, expected a boolean"},
      {kApp.set("is_game", R"("true")").text(), "invalid type: string \"true\", expected a boolean"},
      {kApp.set("is_game", "null").text(), "invalid type: null, expected a boolean"},
      {kApp.set("label", "null").text(), "invalid type: null, expected a string"},
      {kApp.set("icon_data_url", "7").text(), "invalid type: integer `7`, expected a string"},
      {kApp.add("package_name", R"("x")").text(), "duplicate field `package_name`"},
      {kApp.set("icon_data_url", "null").add("icon_data_url", "null").text(), "duplicate field `icon_data_url`"},
      {R"(["p","L","1",true,"landscape"])", "ok"},
      {R"(["p","L","1",true,"landscape",null])", "ok"},
      {R"(["p","L","1",true,"landscape","data:"])", "ok"},
      {R"(["p","L","1",true])", "invalid length 4, " + length},
      {R"(["p","L","1",true,"landscape",null,1])", "trailing characters"},
      {"[]", "invalid length 0, " + length},
      {R"("p")", "invalid type: string \"p\", expected struct ZivaraAppEntry"},
  });
  EXPECT_EQ(read_both<A>(R"(["p","L","1",true,"landscape"])"), (A{"p", "L", "1", true, "landscape", std::nullopt}));
}

TEST(AppEntry, ListsFailAsAWhole) {
  using List = std::vector<A>;
  const auto empty = read_both<List>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(outcome<List>("[" + kApp.text() + "," + kApp.drop("label").text() + "]"), "missing field `label`");
}

TEST(AppEntry, DebugForm) {
  EXPECT_EQ(json::debug_text(A{"p", "L", "1", false, "portrait", std::nullopt}),
            "ZivaraAppEntry { package_name: \"p\", label: \"L\", version_name: \"1\", is_game: false, "
            "recommended_orientation: \"portrait\", icon_data_url: None }");
  EXPECT_EQ(json::debug_text(A{"p", "L", "1", true, "portrait", "data:"}),
            "ZivaraAppEntry { package_name: \"p\", label: \"L\", version_name: \"1\", is_game: true, "
            "recommended_orientation: \"portrait\", icon_data_url: Some(\"data:\") }");
}

}  // namespace
}  // namespace wevi_proto::test
