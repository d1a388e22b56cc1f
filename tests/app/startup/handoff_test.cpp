// The hand-off files of a second instance: what it writes, and what the
// watcher's step takes from them, malformed, huge and mixed ones included.
#include <set>

#include "app/startup/handoff/handoff.hpp"
#include "support/temp_files.hpp"

namespace {

namespace su = wevi_zivara_app_lib::startup;
using wevi_proto::url::ZivaraAppLaunchUri;

// Stands in for the check that a path is a package file, so these tests need no real files on
// disk.
bool in(const std::set<std::string>& files, const std::string& p) { return files.contains(p); }

TEST(WakeArgs, TheFileIsOneCompactObjectWithTheLinkKeysInOrder) {
  EXPECT_EQ(su::wake_args_json(su::WakeArgs{std::nullopt, {"/tmp/a.apk"}}),
            R"({"launch":null,"packages":["/tmp/a.apk"]})");
  // The link names its keys in another order than the JSON does. It has no orientation, which must
  // come out as an explicit null instead of being left out, and standalone=0 must become the
  // boolean false.
  const auto link =
      ZivaraAppLaunchUri::parse("weviremote://launch?host=h1&target=t1&pkg=com.example.app&standalone=0&title=T");
  ASSERT_TRUE(link);
  EXPECT_EQ(su::wake_args_json(su::WakeArgs{link, {}}),
            R"({"launch":{"host":"h1","orientation":null,"package_name":"com.example.app","standalone":false,)"
            R"("target":"t1","title":"T"},"packages":[]})");
}

TEST(WakeArgs, WhatASecondInstanceWritesComesBackWhole) {
  wevi_test::TempDir dir;
  // The %3A escapes decode to colons, so the round trip also covers a host that carries a port.
  const auto link = ZivaraAppLaunchUri::parse(
      "weviremote://launch?host=10.0.0.5%3A9000&target=main&pkg=com.example.app&standalone=1&addr=10.0.0.5%3A9000");
  ASSERT_TRUE(link);
  const su::WakeArgs args{link, {"/x/one.apk", "/x/two.APKS"}};
  su::write_second_instance_handoff(dir.path(), args);
  EXPECT_EQ(wevi_test::file_text(dir.path() / "wake.signal"), "wake");
  // The filter accepts everything because the /x paths do not exist; the test is about the texts
  // surviving unchanged, the upper-case suffix included.
  const auto taken = su::take_wake_handoff(dir.path(), [](const std::string&) { return true; });
  ASSERT_TRUE(taken && taken->args);
  EXPECT_EQ(*taken->args, args);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "wake.signal"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "wake_args.json"));
  // The first take removed the signal, so a second one finds nothing and the same hand-off cannot
  // be acted on twice.
  EXPECT_FALSE(su::take_wake_handoff(dir.path(), [](const std::string&) { return true; }));
}

TEST(WakeArgs, OnlyTextsNamingPackageFilesAreKeptAndAStrangeLaunchIsSkipped) {
  // /c.apk is acceptable on purpose: the second case holds it only inside an object and an array,
  // so its absence from the result shows that nested texts are not searched.
  const std::set<std::string> files = {"/a.apk", "/b.apk", "/c.apk"};
  const auto accept = [&](const std::string& p) { return in(files, p); };
  struct Case {
    std::string text;
    std::optional<su::WakeArgs> want;
  };
  // Two outcomes must stay apart. An object with nothing usable in it gives empty WakeArgs, as
  // with a launch lacking its target and package or packages given as a bare string. Text that is
  // cut short, empty, or not an object at the top gives nullopt.
  const std::vector<Case> cases = {
      {R"({"launch":null,"packages":["/a.apk",5,"/b.apk"]})", su::WakeArgs{std::nullopt, {"/a.apk", "/b.apk"}}},
      {R"({"packages":["/a.apk","/nothing.apk",{"p":"/c.apk"},null,["/c.apk"],true]})",
       su::WakeArgs{std::nullopt, {"/a.apk"}}},
      {R"({"launch":{"host":"h"},"packages":"/a.apk"})", su::WakeArgs{}},
      {R"({"launch":"weviremote://launch?host=h&target=t&pkg=a.b","packages":[]})", su::WakeArgs{}},
      {R"({})", su::WakeArgs{}},
      {R"([1,2])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"launch":null,"packages":["/a.apk"])", std::nullopt},
      {std::string(200, '[') + std::string(200, ']'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(su::read_wake_args(c.text, accept), c.want) << c.text;
}

TEST(WakeArgs, AtMostSixtyFourPackageTextsAreLookedAt) {
  std::string text = R"({"packages":[)";
  // The comma goes before every entry but the first, so the text is valid JSON with /p0.apk to
  // /p99.apk in order.
  for (int i = 0; i < 100; ++i) text += (i ? ",\"/p" : "\"/p") + std::to_string(i) + ".apk\"";
  text += "]}";
  // Counts the calls of the filter, which shows that reading stops at the limit instead of
  // checking all 100 paths and then trimming the list.
  std::size_t asked = 0;
  const auto args = su::read_wake_args(text, [&](const std::string&) { return ++asked, true; });
  ASSERT_TRUE(args);
  EXPECT_EQ(args->packages.size(), su::kMaxWakePackages);
  EXPECT_EQ(asked, su::kMaxWakePackages);
  EXPECT_EQ(args->packages.front(), "/p0.apk");
  EXPECT_EQ(args->packages.back(), "/p63.apk");
}

TEST(WakeHandoff, NothingHappensWithoutTheSignalAndTheArgumentsWaitForIt) {
  wevi_test::TempDir dir;
  // Arguments without a signal must stay on disk, because the signal is what tells the watcher
  // that a hand-off is there to take.
  wevi_test::write_file(dir.path() / "wake_args.json", R"({"launch":null,"packages":[]})");
  EXPECT_FALSE(su::take_wake_handoff(dir.path(), [](const std::string&) { return true; }));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "wake_args.json"));
}

TEST(WakeHandoff, ASignalBeforeItsArgumentsOnlyWakesAndTheArgumentsComeWithTheNextSignal) {
  wevi_test::TempDir dir;
  const auto any = [](const std::string&) { return true; };
  wevi_test::write_file(dir.path() / "wake.signal", "wake");
  const auto first = su::take_wake_handoff(dir.path(), any);
  ASSERT_TRUE(first);
  // A result without args still means "wake up"; only an empty result means that there was no
  // signal.
  EXPECT_FALSE(first->args);
  su::write_second_instance_handoff(dir.path(), su::WakeArgs{std::nullopt, {"/a.apk"}});
  const auto second = su::take_wake_handoff(dir.path(), any);
  ASSERT_TRUE(second && second->args);
  EXPECT_EQ(second->args->packages, std::vector<std::string>{"/a.apk"});
}

TEST(WakeHandoff, MalformedOrHugeArgumentsAreDroppedAndRemoved) {
  const auto any = [](const std::string&) { return true; };
  // The second text is valid JSON followed by spaces, 23 bytes over the limit in all, so its size
  // is the only reason to drop it.
  for (const std::string& text :
       {std::string("not json"), std::string(R"({"packages":["/a.apk"]})") + std::string(su::kMaxWakeArgsBytes, ' ')}) {
    // A fresh folder for each text keeps files left by one from deciding the outcome of the other.
    wevi_test::TempDir dir;
    wevi_test::write_file(dir.path() / "wake_args.json", text);
    wevi_test::write_file(dir.path() / "wake.signal", "wake");
    const auto taken = su::take_wake_handoff(dir.path(), any);
    ASSERT_TRUE(taken);
    // Prints the size and not the text, since one of the two is mostly padding.
    EXPECT_FALSE(taken->args) << text.size();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "wake_args.json"));
  }
}

}  // namespace
