// The committed fixtures (made by fixtures/make-fixtures.sh with aapt).
#include "apk/inspect/inspect.hpp"

#include "apk/sha256/sha256.hpp"
#include "apk/support/peer.hpp"

namespace {

using wevi_apk::inspect_package_file;

const std::filesystem::path kFixtures = WEVI_APK_FIXTURES;

// Gives the raw bytes of one archive entry, to compare with an icon the inspection picked. Failure
// to open or read gives an empty vector, so a wrong entry name shows up as a mismatch with the
// icon.
std::vector<uint8_t> entry_bytes(const std::filesystem::path& apk, const std::string& name) {
  auto zip = wevi_apk::zip_reader::ZipFileIndex::open(apk);
  if (!zip) return {};
  // The cap is 1 MiB, so a fixture icon has to stay below that.
  auto bytes = zip->read_entry_capped(name, 1 << 20);
  return bytes ? std::vector<uint8_t>(bytes->begin(), bytes->end()) : std::vector<uint8_t>{};
}

TEST(InspectFixtures, ReferencedLabelsAdaptiveIconAndTwoAbis) {
  auto path = kFixtures / "labels.apk";
  auto p = inspect_package_file(path);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->file_name, "labels.apk");
  EXPECT_EQ(p->size_bytes, std::filesystem::file_size(path));
  // The digest covers the package file as it lies on disk, so it must equal a separate hash of the
  // same path.
  EXPECT_EQ(p->sha256, *wevi_apk::sha256::sha256_file_hex(path));
  EXPECT_FALSE(p->is_split_bundle);
  // A plain package counts as one split, not zero.
  EXPECT_EQ(p->split_count, 1u);
  EXPECT_EQ(p->package_name, "com.example.labels");
  // The zh label is preferred for display over the default one. All three languages remain
  // available in the map below.
  EXPECT_EQ(p->app_label, "星标");
  EXPECT_EQ(p->localized_labels, (std::map<std::string, std::string>{
                                     {"default", "Star Label"}, {"en", "Star Label (English)"}, {"zh", "星标"}}));
  EXPECT_EQ(p->version_name, "2.1.0");
  EXPECT_EQ(p->version_code, 7u);
  EXPECT_EQ(p->min_sdk_version, 21u);
  EXPECT_EQ(p->target_sdk_version, 33u);
  EXPECT_EQ(p->native_abis, (std::vector<std::string>{"arm64-v8a", "armeabi-v7a"}));
  EXPECT_TRUE(p->arm64_compatible);
  EXPECT_FALSE(p->is_game);
  EXPECT_EQ(p->recommended_orientation, "portrait");
  EXPECT_EQ(p->permissions, (std::vector<std::string>{"android.permission.INTERNET", "android.permission.CAMERA",
                                                      "android.permission.ACCESS_FINE_LOCATION"}));
  // The adaptive icon's background is a color, so its foreground is used.
  ASSERT_TRUE(p->icon_bytes.has_value());
  EXPECT_EQ(*p->icon_bytes, entry_bytes(path, "res/mipmap-xxhdpi-v4/ic_launcher_foreground.png"));
  EXPECT_EQ(p->icon_mime, "image/png");
  EXPECT_TRUE(p->declares_accessibility_service);
  EXPECT_TRUE(p->declares_media_projection);
}

TEST(InspectFixtures, EngineLibraryMakesAGameAndIconComesFromTheNameScan) {
  auto path = kFixtures / "runner.apk";
  auto p = inspect_package_file(path);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->package_name, "org.example.runner");
  EXPECT_EQ(p->app_label, "Runner");
  // The map stays empty although there is a label, so callers cannot rely on a "default" key being
  // there.
  EXPECT_TRUE(p->localized_labels.empty());
  EXPECT_EQ(p->version_name, "1.0");
  EXPECT_EQ(p->version_code, 1u);
  // A missing minimum SDK stays empty, while a missing version is given a default elsewhere in the
  // inspection.
  EXPECT_EQ(p->min_sdk_version, std::nullopt);
  EXPECT_EQ(p->native_abis, std::vector<std::string>{"arm64-v8a"});
  EXPECT_TRUE(p->is_game);
  // The landscape recommendation goes with the game finding, in contrast to the portrait package
  // above.
  EXPECT_EQ(p->recommended_orientation, "landscape");
  // xxxhdpi foreground (5740) beats xxhdpi (5480); the nine-patch never counts.
  ASSERT_TRUE(p->icon_bytes.has_value());
  EXPECT_EQ(*p->icon_bytes, entry_bytes(path, "res/mipmap-xxxhdpi-v4/ic_launcher_foreground.png"));
}

TEST(InspectFixtures, BlankLabelFallsBackToFileStemAndPortraitWinsOverGame) {
  auto p = inspect_package_file(kFixtures / "Star Trail.beta.apk");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  // Only the last extension is removed, so "Star Trail.beta.apk" keeps its ".beta".
  EXPECT_EQ(p->app_label, "Star Trail.beta");
  EXPECT_EQ(p->package_name, "com.example.hinted");
  EXPECT_EQ(p->version_code, 3u);
  EXPECT_EQ(p->version_name, "1.0");
  EXPECT_TRUE(p->is_game);
  // Being a game does not force landscape here: the portrait orientation wins.
  EXPECT_EQ(p->recommended_orientation, "portrait");
  EXPECT_TRUE(p->native_abis.empty());
  // A package without native libraries has nothing tied to a processor, so it counts as compatible
  // although the ABI list is empty.
  EXPECT_TRUE(p->arm64_compatible);
  EXPECT_FALSE(p->icon_bytes.has_value());
  // The MIME type is set only together with icon bytes, so both must be absent.
  EXPECT_FALSE(p->icon_mime.has_value());
}

TEST(InspectFixtures, SplitBundle) {
  auto path = kFixtures / "bundle.apks";
  auto p = inspect_package_file(path);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_TRUE(p->is_split_bundle);
  EXPECT_EQ(p->split_count, 3u);  // the __MACOSX copy is not counted
  EXPECT_EQ(p->file_name, "bundle.apks");
  // Size and digest describe the bundle file itself, whereas the package name and label come from
  // the base package inside it.
  EXPECT_EQ(p->size_bytes, std::filesystem::file_size(path));
  EXPECT_EQ(p->sha256, *wevi_apk::sha256::sha256_file_hex(path));
  EXPECT_EQ(p->package_name, "com.example.labels");
  EXPECT_EQ(p->app_label, "星标");
  // arm64-v8a comes from the base and from the unreadable split's name.
  EXPECT_EQ(p->native_abis, (std::vector<std::string>{"arm64-v8a", "armeabi-v7a", "x86_64"}));
  // The x86_64 split's engine library overrides the base's portrait.
  EXPECT_TRUE(p->is_game);
  // Compare labels.apk, which has the same package name and is portrait: here a library found in
  // one split changes the result for the whole bundle.
  EXPECT_EQ(p->recommended_orientation, "landscape");
  EXPECT_TRUE(p->icon_bytes.has_value());
}

TEST(InspectFixtures, FailuresAreDisplayTexts) {
  wevi_apk_test::ScratchDir dir;
  auto missing = inspect_package_file(dir / "absent.apk");
  ASSERT_FALSE(missing.has_value());
  // The tail is the system's text for the error, so callers can show the message as it is.
  EXPECT_EQ(missing.error().text(), "unable to read package file: No such file or directory");

  auto text = dir / "notes.apk";
  // The extension says package but the content does not. The file can be read, so the failure must
  // come from the ZIP stage and not from file access.
  wevi_apk_test::write_file(text, std::vector<uint8_t>(100, 'x'));
  EXPECT_EQ(inspect_package_file(text).error().text(),
            "invalid ZIP/APK archive: End-Of-Central-Directory signature not found");
}

}  // namespace
