/*
 * These tests build small APKs in memory, with binary manifests, icon files and resource tables,
 * and check what the inspection makes of them. The first groups call single rules directly: game
 * guess, fallback label, ABI scan, orientation and MIME type. The later ones go through
 * `inspect_package_file`, so an archive is written to a scratch directory, read back, and judged
 * by the returned package or the error text. File contents are short marker strings such as "fg"
 * or "fallback", so the bytes that come back tell which entry was chosen.
 */
#include "apk/inspect/inspect.hpp"

#include "apk/sha256/sha256.hpp"

#include "apk/support/peer.hpp"
#include "apk/support/res_builder.hpp"
#include "apk/support/zip_builder.hpp"

namespace {

using namespace wevi_apk;
using wevi_apk_test::AxmlBuilder;
using wevi_apk_test::ZipBuildEntry;
using A = AxmlBuilder;

// Resource id of the platform's `android:drawable` attribute, written beside the attribute's name
// in `layers`.
constexpr uint32_t kDrawable = 0x01010199;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The attributes given go on the `application` element, which is where the icon tests name their
// icons. An empty `package` still writes the attribute, with an empty value; the error test relies
// on that.
std::vector<uint8_t> manifest(std::string package, std::vector<A::Attr> app_attrs = {}) {
  AxmlBuilder b;
  b.start("manifest", {A::str("package", 0, std::move(package))})
      .start("application", std::move(app_attrs))
      .end()
      .end();
  return b.build();
}

// Makes one `item` per path, in the order given, which the test of layer order depends on. The
// last `end()` closes the root element.
std::vector<uint8_t> layers(std::vector<std::string> paths) {
  AxmlBuilder b;
  b.start("adaptive-icon");
  for (auto& p : paths) b.start("item", {A::str("drawable", kDrawable, p)}).end();
  return b.end().build();
}

// The scratch directory is removed on return, so callers can look at the result but no longer at
// the archive. A test that needs the file afterwards, as the table test does for its digest and
// size, has to keep a directory of its own.
ApkResult<InspectedPackage> inspect_archive(const std::vector<uint8_t>& zip, const std::string& name = "t.apk") {
  wevi_apk_test::ScratchDir dir;
  wevi_apk_test::write_file(dir / name, zip);
  return inspect_package_file(dir / name);
}

// The cases pin the edges of the match. Letter case is ignored, and a publisher's name counts with
// its trailing dot: "com.mihoyo." is a game although nothing follows, while "com.supercell" is
// not. "org.x.gamer" shows that "game" need not be a whole segment of the name.
TEST(InspectRules, GameGuessByPackageName) {
  struct Case {
    const char* name;
    bool game;
  } cases[] = {{"com.example.game.x", true}, {"org.x.gamer", true},    {"COM.SUPERCELL.CLASH", true},
               {"com.tencent.iglite", true}, {"com.supercell", false}, {"com.mihoyo.", true},
               {"com.example.app", false},   {"a.game", true},         {"com.roblox", false}};
  for (const auto& c : cases) EXPECT_EQ(is_known_game_package(c.name), c.game) << c.name;
}

// Just the last extension is cut, so "a..apk" gives "a.", and a name that starts with its sole dot
// has no extension to cut. A stem of nothing but white space gives way to the package name; the
// bytes e3 80 80 are the UTF-8 form of the ideographic space U+3000, which counts as white space
// too.
TEST(InspectRules, FallbackStemLabel) {
  struct Case {
    const char* file;
    const char* label;
  } cases[] = {{"Star Trail.beta.apk", "Star Trail.beta"},
               {"app", "app"},
               {".apk", ".apk"},
               {"   .apk", "com.p"},
               {"\xe3\x80\x80.apk", "com.p"},
               {"a..apk", "a."}};
  for (const auto& c : cases) EXPECT_EQ(fallback_stem_label(c.file, "com.p"), c.label) << c.file;
}

// The ABI is the path segment after "lib/", whatever it holds: "lib//libGodot_android.so" yields
// an empty name. A file directly in "lib/" has no such segment and yields none. "LIB/" and ".SO"
// are not accepted, yet an engine library is recognised with a capital in its name, and also in a
// deeper directory.
TEST(InspectRules, AbiAndEngineScan) {
  struct Case {
    std::vector<std::string> names;
    std::set<std::string> abis;
    bool engine;
  } cases[] = {
      {{}, {}, false},
      {{"lib/armeabi-v7a/libx.so"}, {"armeabi-v7a"}, false},
      {{"lib/arm64-v8a/sub/libunity.so"}, {"arm64-v8a"}, true},
      {{"lib/arm64-v8a/libunity.SO"}, {}, false},
      {{"LIB/x86/libx.so", "lib/x86", "lib/mips.so"}, {}, false},
      {{"lib/x86/.so"}, {"x86"}, false},
      {{"lib//libGodot_android.so"}, {""}, true},
      {{"lib/x86_64/libIL2CPP.so", "lib/x86/libmain.so"}, {"x86", "x86_64"}, true},
  };
  for (const auto& c : cases) {
    std::vector<zip_reader::ZipEntryMeta> entries;
    for (const auto& n : c.names) entries.push_back({.name = n});
    auto scan = scan_zip_abis_and_game_libs(entries);
    // The first case has no names at all, so taking `names[0]` for the message needs this guard.
    EXPECT_EQ(scan.abis, c.abis) << (c.names.empty() ? "" : c.names[0]);
    EXPECT_EQ(scan.engine_library, c.engine) << (c.names.empty() ? "" : c.names[0]);
  }
}

// An orientation with a fixed direction beats the game guess: 1 stays portrait for a game and 0
// stays landscape for an ordinary app. The value 4 and a missing value leave the choice to the
// guess, landscape for games and portrait otherwise.
TEST(InspectRules, OrientationAndMime) {
  struct Case {
    std::optional<uint32_t> v;
    bool game;
    const char* orientation;
  } cases[] = {{1, true, "portrait"},
               {12, true, "portrait"},
               {0, false, "landscape"},
               {11, false, "landscape"},
               {4, true, "landscape"},
               {4, false, "portrait"},
               {std::nullopt, true, "landscape"},
               {std::nullopt, false, "portrait"}};
  for (const auto& c : cases) {
    // The 99 is merely what a failure message prints for a missing value; the function itself
    // receives the empty optional.
    EXPECT_EQ(recommended_orientation(c.v, c.game), c.orientation) << c.v.value_or(99) << ' ' << c.game;
  }
  EXPECT_EQ(mime_for_path("res/a.WEBP"), "image/webp");
  EXPECT_EQ(mime_for_path(".webp"), "image/webp");
  EXPECT_EQ(mime_for_path("res/a.png"), "image/png");
}

// The manifest names no icon, so the entries' paths have to decide. The two xxxhdpi foregrounds
// compete, and the one placed earlier in the archive is expected. It is also the deflated one, so
// the icon must come back unpacked. The nine-patch file and the one under assets must not win.
TEST(InspectIcons, FallbackScanScoresAndTies) {
  auto p = inspect_archive(wevi_apk_test::build_zip({
      {.name = "AndroidManifest.xml", .data = manifest("com.p")},
      {.name = "res/mipmap-xxhdpi/ic_launcher.png", .data = bytes_of("xx")},
      {.name = "res/drawable/ic_launcher.9.png", .data = bytes_of("nine")},
      {.name = "res/mipmap-xxxhdpi/ic_launcher_foreground.webp", .data = bytes_of("fg"), .deflate = true},
      {.name = "res/mipmap-xxxhdpi/app_icon_foreground.png", .data = bytes_of("tie")},
      {.name = "assets/ic_launcher.png", .data = bytes_of("not res")},
  }));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->icon_bytes, bytes_of("fg"));
  EXPECT_EQ(p->icon_mime, "image/webp");
}

TEST(InspectIcons, XmlDrawablesAreFollowedThreeLevelsDeep) {
  // The attribute names d0.xml; d0 -> d1 -> d2 -> d3 -> image.
  auto chain = [](int levels) {
    // "res/image.png" is reached through the chain alone: when the chain is too long, the scan by
    // path settles on the launcher icon instead, and the two results can be told apart.
    std::vector<ZipBuildEntry> entries = {
        {.name = "AndroidManifest.xml", .data = manifest("com.p", {A::str("icon", 0x01010002, "res/d0.xml")})},
        {.name = "res/mipmap/ic_launcher.png", .data = bytes_of("fallback")},
        {.name = "res/image.png", .data = bytes_of("deep")}};
    for (int i = 0; i < levels; ++i) {
      // With three levels the files link as d0 to d1, d1 to d2, and d2 to the image. A fourth
      // level adds d3 between d2 and the image, which is one step too many.
      std::string next = i + 1 < levels ? "res/d" + std::to_string(i + 1) + ".xml" : "res/image.png";
      entries.push_back({.name = "res/d" + std::to_string(i) + ".xml", .data = layers({next})});
    }
    return wevi_apk_test::build_zip(entries);
  };
  EXPECT_EQ(inspect_archive(chain(3))->icon_bytes, bytes_of("deep"));
  EXPECT_EQ(inspect_archive(chain(4))->icon_bytes, bytes_of("fallback"));
}

// The background stands before the foreground in the XML, so a choice that favoured foregrounds by
// name would return "fg" and fail here. Neither "res/missing.png" nor "res/none.png" is in the
// archive.
TEST(InspectIcons, LayersAreTriedInDocumentOrder) {
  auto zip = wevi_apk_test::build_zip({
      {.name = "AndroidManifest.xml",
       .data = manifest(
           "com.p", {A::str("icon", 0x01010002, "res/missing.png"), A::str("roundIcon", 0x0101052c, "res/round.xml")})},
      {.name = "res/round.xml", .data = layers({"res/none.png", "res/background.png", "res/foreground.png"})},
      {.name = "res/background.png", .data = bytes_of("bg")},
      {.name = "res/foreground.png", .data = bytes_of("fg")},
  });
  auto p = inspect_archive(zip);
  ASSERT_TRUE(p.has_value());
  // The icon fails to read, so the round icon is tried; its first readable layer wins.
  EXPECT_EQ(p->icon_bytes, bytes_of("bg"));
}

TEST(InspectBundles, BaseChoiceHintsAndLimits) {
  auto base = wevi_apk_test::build_zip({{.name = "AndroidManifest.xml", .data = manifest("com.base")}});
  auto other = wevi_apk_test::build_zip({{.name = "AndroidManifest.xml", .data = manifest("com.other")}});
  // The base is expected to be "base-master.apk", not the earlier "Base_en.apk". The entry under
  // "__MACOSX" is neither chosen nor counted, which leaves three splits. The ABI can come from
  // nothing but the name "config.arm64_v8a.apk", as that split's content is unreadable and the
  // others hold no libraries; its underscore becomes a hyphen.
  auto p = inspect_archive(wevi_apk_test::build_zip({
                               {.name = "splits/config.arm64_v8a.apk", .data = bytes_of("unreadable")},
                               {.name = "Base_en.apk", .data = other},
                               {.name = "splits/base-master.apk", .data = base},
                               {.name = "__MACOSX/base.apk", .data = other},
                           }),
                           "pack.apks");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->package_name, "com.base");
  EXPECT_EQ(p->split_count, 3u);
  EXPECT_EQ(p->native_abis, std::vector<std::string>{"arm64-v8a"});
  EXPECT_TRUE(p->arm64_compatible);

  // One inner package is enough to make a bundle, and its extension may be in capitals.
  auto single = inspect_archive(wevi_apk_test::build_zip({{.name = "only.APK", .data = other}}));
  ASSERT_TRUE(single.has_value()) << single.error().text();
  EXPECT_TRUE(single->is_split_bundle);
  EXPECT_EQ(single->split_count, 1u);
  EXPECT_EQ(single->package_name, "com.other");

  // Counting from 0 through 64 gives 65 entries, one above the limit. Their contents are empty, so
  // the error text also shows that the count is refused before an unreadable inner package is
  // reported.
  std::vector<ZipBuildEntry> many;
  for (int i = 0; i <= 64; ++i) many.push_back({.name = "s" + std::to_string(i) + ".apk", .data = {}});
  auto refused = inspect_archive(wevi_apk_test::build_zip(many));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "invalid ZIP/APK archive: split bundle holds 65 inner packages, more than the 64 allowed");
}

TEST(InspectErrors, MissingManifestAndPackageName) {
  // The manifest's entry name is matched with its letter case, so this archive has neither a
  // manifest nor inner packages, and the error mentions both.
  auto cased = inspect_archive(wevi_apk_test::build_zip({{.name = "androidmanifest.xml", .data = manifest("com.p")}}));
  ASSERT_FALSE(cased.has_value());
  EXPECT_EQ(cased.error().text(), "required archive entry missing: AndroidManifest.xml (or inner .apk splits)");

  auto nameless = inspect_archive(wevi_apk_test::build_zip({{.name = "AndroidManifest.xml", .data = manifest("")}}));
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().text(), "invalid binary AndroidManifest.xml: manifest missing package name");

  // Plain XML text is not the binary form, and this has to surface as a manifest error, not as a
  // missing entry.
  auto broken =
      inspect_archive(wevi_apk_test::build_zip({{.name = "AndroidManifest.xml", .data = bytes_of("<manifest/>")}}));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ApkInspectError::Kind::InvalidManifest);

  // A broken base of a bundle is the bundle's error.
  auto bad_base = inspect_archive(
      wevi_apk_test::build_zip({{.name = "base.apk", .data = bytes_of("not a zip at all, long enough")}}));
  ASSERT_FALSE(bad_base.has_value());
  EXPECT_EQ(bad_base.error().text(), "invalid ZIP/APK archive: End-Of-Central-Directory signature not found");
}

// A stored table is walked as the hash's read goes by it, a compressed one
// is read whole beside the hash: both give the same package, with the
// file's own digest. The table here is larger than one read and lies after
// a large entry, and its values lie on both sides of read ends.
TEST(InspectTables, StoredAndCompressedTablesGiveTheSamePackage) {
  using wevi_apk_test::ArscType;
  // An id is made of package, type and entry: 0x7f010001 is package 0x7f, type 1, entry 1, which
  // is the "2.5.1" below. The ids must stay in step with `type_id` and `entry` in the list.
  constexpr uint32_t kLabel = 0x7f010000, kIcon = 0x7f020000, kVersion = 0x7f010001;
  std::vector<ArscType> types = {
      {.type_id = 1, .values = {{.entry = 0, .str = "Runner"}, {.entry = 1, .str = "2.5.1"}}},
      {.type_id = 2, .density = 160, .values = {{.entry = 0, .str = "res/mdpi/icon.png"}}},
  };
  // Filler that the manifest does not refer to. The strings run from 900 to 1199 characters,
  // 314,850 in all, which pushes the Chinese label and the 480 density icon far behind the values
  // they compete with.
  for (int k = 0; k < 300; ++k) {
    types.push_back({.type_id = 3,
                     .density = static_cast<uint16_t>(k),
                     .values = {{.entry = 0, .str = std::string(900 + k, static_cast<char>('a' + k % 26))}}});
  }
  types.push_back({.type_id = 1, .lang = "zh", .values = {{.entry = 0, .str = "跑者"}}});
  types.push_back({.type_id = 2, .density = 480, .values = {{.entry = 0, .str = "res/xxhdpi/icon.png"}}});
  const auto table = wevi_apk_test::build_arsc(types);
  // Keeps the test meaningful: a table that shrank to 256 KiB or less would no longer have to span
  // several reads.
  ASSERT_GT(table.size(), 256u << 10);

  AxmlBuilder m;
  m.start("manifest", {A::str("package", 0, "com.runner"), A::ref("versionName", 0x0101021c, kVersion)})
      .start("application", {A::ref("label", 0x01010001, kLabel), A::ref("icon", 0x01010002, kIcon)})
      .end()
      .end();
  const std::vector<uint8_t> icon = bytes_of("\x89PNG\r\n\x1a\n high density icon");
  auto package = [&](bool deflate_table) {
    return wevi_apk_test::build_zip({
        {.name = "AndroidManifest.xml", .data = m.build(), .deflate = true},
        {.name = "assets/large.bin", .data = std::vector<uint8_t>(700001, 0x5A)},
        {.name = "resources.arsc", .data = table, .deflate = deflate_table},
        {.name = "res/mdpi/icon.png", .data = bytes_of("\x89PNG\r\n\x1a\n low")},
        {.name = "res/xxhdpi/icon.png", .data = icon},
    });
  };
  for (bool deflate_table : {false, true}) {
    wevi_apk_test::ScratchDir dir;
    wevi_apk_test::write_file(dir / "t.apk", package(deflate_table));
    auto p = inspect_package_file(dir / "t.apk");
    ASSERT_TRUE(p.has_value()) << p.error().text();
    // The Chinese label is preferred for `app_label`, while `localized_labels` keeps the default
    // one as well.
    EXPECT_EQ(p->app_label, "跑者") << deflate_table;
    EXPECT_EQ(p->localized_labels, (std::map<std::string, std::string>{{"default", "Runner"}, {"zh", "跑者"}}));
    EXPECT_EQ(p->version_name, "2.5.1");
    EXPECT_EQ(p->icon_bytes, icon);
    EXPECT_EQ(p->sha256, sha256::sha256_file_hex(dir / "t.apk").value());
    EXPECT_EQ(p->size_bytes, std::filesystem::file_size(dir / "t.apk"));
  }
}

}  // namespace
