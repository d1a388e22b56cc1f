/*
 * Builds binary Android XML documents in memory, runs the manifest, string pool, attribute and
 * drawable parsers over them, and checks the decoded values or the exact error text. Most
 * documents come from AxmlBuilder, whose start and end calls must nest as the elements do, and
 * become bytes only at build. Failure cases take such bytes and patch a header field or cut the
 * tail, so one property is wrong at a time. The pool and attribute tests call the lower-level
 * functions directly, without a manifest around them.
 */
#include <gtest/gtest.h>

#include "apk/axml/axml.hpp"

#include "apk/support/res_builder.hpp"

namespace {

using namespace wevi_apk::axml;
using wevi_apk_test::AxmlBuilder;
using A = AxmlBuilder;

// Framework attribute ids, given next to the plain names. Tests that drop the resource map pass 0
// instead, so the parser has only the name to go by.
constexpr uint32_t kName = 0x01010003;
constexpr uint32_t kOrientation = 0x0101001e;

// Folds both outcomes into one string, so a failure case needs a single comparison. "ok" means the
// parse succeeded, whatever fields it filled in.
std::string manifest_error(const std::vector<uint8_t>& doc) {
  auto r = parse_android_manifest(doc);
  return r ? std::string("ok") : r.error().text();
}

// A manifest with one activity whose launcher category and orientation are
// given; the table tests vary those.
AxmlBuilder& activity(AxmlBuilder& b, bool launcher, std::optional<uint32_t> orientation,
                      std::string element = "activity") {
  // The caller must already have the parent element open and must close it afterwards. This helper
  // closes what it opens, so several activities can be appended in a row.
  std::vector<A::Attr> attrs = {A::str("name", kName, ".Main")};
  // A missing orientation leaves the attribute out altogether, which is not the same as the value
  // 0.
  if (orientation) attrs.push_back(A::integer("screenOrientation", kOrientation, *orientation));
  b.start(element, attrs).start("intent-filter");
  // The category closes itself here, so the two ends below close the intent-filter and then the
  // element, with or without a launcher.
  if (launcher) b.start("category", {A::str("name", kName, "android.intent.category.LAUNCHER")}).end();
  return b.end().end();
}

TEST(AxmlManifest, ReadsTheFieldsTheInspectionUses) {
  // Both string pool encodings must give identical fields, so the same document is built once as
  // UTF-16 and once as UTF-8.
  for (bool utf8 : {false, true}) {
    AxmlBuilder b;
    b.utf8(utf8)
        .start("manifest", {A::str("package", 0, "com.example.app"), A::integer("versionCode", 0x0101021b, 42),
                            A::str("versionName", 0x0101021c, "2.5")})
        .start("uses-sdk",
               {A::integer("minSdkVersion", 0x0101020c, 21), A::integer("targetSdkVersion", 0x01010270, 34)})
        .end()
        .start("uses-permission", {A::str("name", kName, "android.permission.INTERNET")})
        .end()
        .start("uses-permission-sdk-23", {A::str("name", kName, "android.permission.INTERNET")})
        .end()
        .start("uses-permission", {A::str("name", kName, "android.permission.CAMERA")})
        .end()
        .start("application", {A::ref("label", 0x01010001, 0x7f010000), A::ref("icon", 0x01010002, 0x7f020000),
                               A::str("roundIcon", 0x0101052c, "res/round.png")})
        .start("service", {A::str("permission", 0x01010010, "android.permission.BIND_ACCESSIBILITY_SERVICE")})
        .end();
    // The application element is still open here, so the activity lands inside it. The two ends
    // that follow close application and manifest.
    activity(b, true, 1u);
    b.end().end();
    auto m = parse_android_manifest(b.build());
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->package_name, "com.example.app");
    EXPECT_EQ(m->version_code, 42u);
    EXPECT_EQ(m->version_name, AttrVal::text("2.5"));
    EXPECT_EQ(m->min_sdk_version, 21u);
    EXPECT_EQ(m->target_sdk_version, 34u);
    // INTERNET is declared twice, once through uses-permission-sdk-23, but is listed once, at the
    // place where it was first seen.
    EXPECT_EQ(m->permissions, (std::vector<std::string>{"android.permission.INTERNET", "android.permission.CAMERA"}));
    // A reference stays an unresolved resource id at this level, while a literal such as the round
    // icon path stays text.
    EXPECT_EQ(m->label, AttrVal::ref(0x7f010000));
    EXPECT_EQ(m->icon, AttrVal::ref(0x7f020000));
    EXPECT_EQ(m->round_icon, AttrVal::text("res/round.png"));
    EXPECT_EQ(m->launcher_screen_orientation, 1u);
    // This comes from the service's android:permission attribute, not from a uses-permission
    // entry.
    EXPECT_TRUE(m->declares_accessibility_service);
    EXPECT_FALSE(m->declares_media_projection);
    EXPECT_FALSE(m->game_hint);
  }
}

TEST(AxmlManifest, PlainNamesWithoutResourceMap) {
  AxmlBuilder b;
  // With no resource map and all ids 0, attributes must be recognised by name. The version code is
  // text here too, so "+42" also has to be parsed as a number.
  b.without_resource_map()
      .start("manifest", {A::str("package", 0, "p.q"), A::str("versionCode", 0, "+42")})
      .start("application", {A::str("label", 0, "Hello"), A::boolean("isGame", 0, true)})
      .end()
      .end();
  auto m = parse_android_manifest(b.build());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->package_name, "p.q");
  EXPECT_EQ(m->version_code, 42u);
  EXPECT_EQ(m->label, AttrVal::text("Hello"));
  EXPECT_TRUE(m->game_hint);
}

TEST(AxmlManifest, VersionCodeTexts) {
  struct Case {
    std::string text;
    // No value means that the text was refused. The limit is the 32-bit unsigned range: 4294967295
    // is accepted, and 4294967296 must not wrap round to 0.
    std::optional<uint32_t> code;
  } cases[] = {{"+42", 42u},
               {"7", 7u},
               {"4294967295", 4294967295u},
               {"-1", std::nullopt},
               {"4294967296", std::nullopt},
               {"", std::nullopt},
               {"12a", std::nullopt},
               {"+", std::nullopt}};
  for (const auto& c : cases) {
    AxmlBuilder b;
    // An earlier numeric value is replaced even when the later text fails.
    b.start("manifest", {A::integer("versionCode", 0x0101021b, 9), A::str("versionCode", 0x0101021b, c.text)}).end();
    auto m = parse_android_manifest(b.build());
    ASSERT_TRUE(m.has_value());
    // For "-1" the result must be empty, not the 9 from the first attribute. For "7" it must be 7.
    EXPECT_EQ(m->version_code, c.code) << '"' << c.text << '"';
  }
}

TEST(AxmlManifest, LauncherOrientation) {
  struct Activity {
    bool launcher;
    std::optional<uint32_t> orientation;
  };
  struct Case {
    const char* what;
    std::vector<Activity> activities;
    // The first launcher activity that has an orientation decides. A launcher without one does not
    // end the search, and a later one does not replace the value already found.
    std::optional<uint32_t> expected;
  } cases[] = {
      {"first launcher has none, second has 1", {{true, std::nullopt}, {true, 1u}}, 1u},
      {"both launchers have one: the first stays", {{true, 6u}, {true, 1u}}, 6u},
      {"non-launcher activity does not count", {{false, 0u}, {true, 7u}}, 7u},
      {"no launcher", {{false, 1u}}, std::nullopt},
  };
  for (const auto& c : cases) {
    AxmlBuilder b;
    b.start("manifest", {A::str("package", 0, "p")}).start("application");
    // All activities go into one application in list order, and that order is what the expected
    // value depends on.
    for (const auto& a : c.activities) activity(b, a.launcher, a.orientation);
    b.end().end();
    auto m = parse_android_manifest(b.build());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->launcher_screen_orientation, c.expected) << c.what;
  }

  // An activity-alias counts; a LAUNCHER category outside any activity does not.
  AxmlBuilder alias;
  alias.start("manifest").start("application");
  // The receiver carries the same LAUNCHER filter as a real launcher activity, and comes first, so
  // state left over from it could leak into the elements that follow.
  alias.start("receiver")
      .start("intent-filter")
      .start("category", {A::str("name", kName, "android.intent.category.LAUNCHER")})
      .end()
      .end()
      .end();
  // Orientation 0 on an activity without the category must be passed over. The alias after it
  // supplies the expected 11.
  activity(alias, false, 0u);
  activity(alias, true, 11u, "activity-alias");
  alias.end().end();
  EXPECT_EQ(parse_android_manifest(alias.build())->launcher_screen_orientation, 11u);
}

TEST(AxmlManifest, GameAndServiceHints) {
  struct Case {
    const char* what;
    // The case owns its builder by value, which lets the lambdas below return a local builder and
    // the loop build it later.
    AxmlBuilder doc;
    bool game, media;
  };
  std::vector<Case> cases;
  auto app = [](std::vector<A::Attr> attrs) {
    AxmlBuilder b;
    b.start("manifest").start("application", std::move(attrs)).end().end();
    return b;
  };
  // The element name can be changed so that the same attribute can be tried on something other
  // than a service.
  auto service = [](A::Attr attr, std::string element = "service") {
    AxmlBuilder b;
    b.start("manifest").start("application").start(element, {std::move(attr)}).end().end().end();
    return b;
  };
  cases.push_back({"isGame true", app({A::boolean("isGame", 0x010103f2, true)}), true, false});
  // Text booleans are matched without regard to case.
  cases.push_back({"isGame text TRUE", app({A::str("isGame", 0x010103f2, "TRUE")}), true, false});
  cases.push_back({"isGame false", app({A::boolean("isGame", 0x010103f2, false)}), false, false});
  // The value 0 is meaningful here, so a category that is present and 0 must be told apart from
  // one that is absent.
  cases.push_back({"appCategory 0 (game)", app({A::integer("appCategory", 0x01010545, 0)}), true, false});
  cases.push_back({"appCategory 1", app({A::integer("appCategory", 0x01010545, 1)}), false, false});
  cases.push_back({"fgs 0x20", service(A::integer("foregroundServiceType", 0x0101058c, 0x20)), false, true});
  // The type is a bit mask: 0x21 is 0x20 | 0x01 and still contains the media projection bit,
  // whereas 0x10 does not.
  cases.push_back({"fgs 0x21", service(A::integer("foregroundServiceType", 0x0101058c, 0x21)), false, true});
  cases.push_back({"fgs 0x10", service(A::integer("foregroundServiceType", 0x0101058c, 0x10)), false, false});
  // Decimal text is read as the same mask: 32 equals 0x20.
  cases.push_back({"fgs text 32", service(A::str("foregroundServiceType", 0x0101058c, "32")), false, true});
  cases.push_back(
      {"fgs names", service(A::str("foregroundServiceType", 0x0101058c, "camera|mediaProjection")), false, true});
  // The mask has the right bit, but it counts only on a service element.
  cases.push_back(
      {"fgs on activity", service(A::integer("foregroundServiceType", 0x0101058c, 0x20), "activity"), false, false});
  {
    // A LEANBACK_LAUNCHER category inside an activity is enough for the game hint, with no
    // attribute on the application.
    AxmlBuilder b;
    b.start("manifest")
        .start("application")
        .start("activity")
        .start("intent-filter")
        .start("category", {A::str("name", kName, "android.intent.category.LEANBACK_LAUNCHER")})
        .end()
        .end()
        .end()
        .end()
        .end();
    cases.push_back({"leanback launcher", b, true, false});
  }
  for (const auto& c : cases) {
    auto m = parse_android_manifest(c.doc.build());
    ASSERT_TRUE(m.has_value()) << c.what;
    EXPECT_EQ(m->game_hint, c.game) << c.what;
    EXPECT_EQ(m->declares_media_projection, c.media) << c.what;
  }
}

TEST(AxmlManifest, DocumentAndPoolFailures) {
  EXPECT_EQ(manifest_error({}),
            "invalid binary AndroidManifest.xml: not a valid binary AndroidManifest.xml (RES_XML_TYPE 0x0003 missing)");
  // A complete eight-byte chunk header whose little-endian type is 0x0002. It is refused for its
  // type, not for its length.
  EXPECT_EQ(manifest_error({0x02, 0x00, 0x08, 0x00, 0x08, 0, 0, 0}),
            "invalid binary AndroidManifest.xml: not a valid binary AndroidManifest.xml (RES_XML_TYPE 0x0003 missing)");

  // Declared size smaller than header + 8: an empty manifest, no error.
  AxmlBuilder b;
  b.start("manifest", {A::str("package", 0, "p")}).end();
  auto doc = b.build();
  wevi_apk_test::Buf small;
  small.b = doc;
  // Offset 4 holds the document's declared size. 15 is one less than the 16 bytes of an 8-byte
  // header plus 8, so the package name that is still in the buffer must not be read.
  small.put32(4, 15);
  auto empty = parse_android_manifest(small.b);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->package_name.has_value());

  // A pool chunk read at an offset whose type is 0x0007.
  auto wrong_type = wevi_apk_test::string_pool({"a"}, true);
  // The type is little-endian, so changing the first byte turns 0x0001 into 0x0007.
  wrong_type[0] = 0x07;
  EXPECT_EQ(parse_string_pool(wrong_type, 0).error().text(),
            "invalid binary AndroidManifest.xml: expected RES_STRING_POOL_TYPE (0x0001), got 0x0007");

  // A pool that declares 500,001 strings.
  auto huge = doc;
  wevi_apk_test::Buf h;
  h.b = huge;
  // The first 8 skips the document header and the second reaches the string count inside the pool
  // chunk. The count must be refused as such, although the buffer is far too small to hold that
  // many offsets.
  h.put32(8 + 8, 500001);
  EXPECT_EQ(manifest_error(h.b), "invalid binary AndroidManifest.xml: unreasonable string pool count");

  // A truncated document ends the walk quietly with what was read.
  auto cut = doc;
  // The header still declares the full size, so the walk has to stop at the real end of the
  // buffer.
  cut.resize(cut.size() - 10);
  EXPECT_EQ(manifest_error(cut), "ok");
}

TEST(AxmlManifest, EndElementWithoutStartIsIgnored) {
  AxmlBuilder b;
  // One end comes before the root and one too many after it. Neither may upset the element
  // nesting, so the package between them is still read.
  b.end().start("manifest", {A::str("package", 0, "p")}).end().end();
  auto m = parse_android_manifest(b.build());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->package_name, "p");
}

TEST(AxmlStringPool, LengthsAndBounds) {
  // Together with the character added below this is 303 UTF-8 bytes and 301 UTF-16 units. Both
  // exceed 127, so the UTF-8 pool needs its two-byte length form.
  std::string long_utf8(300, 'x');
  long_utf8 += "名";
  std::string long_utf16(40000, 'y');
  for (bool utf8 : {true, false}) {
    std::vector<std::string> strings = {"", "abc", "中文标签", long_utf8, "😀"};
    // 40000 units exceed 0x7FFF, which forces the two-unit length form of UTF-16. The UTF-8 form
    // stops at 32767 bytes, so this string is left out there.
    if (!utf8) strings.push_back(long_utf16);
    auto pool = parse_string_pool(wevi_apk_test::string_pool(strings, utf8), 0);
    ASSERT_TRUE(pool.has_value()) << pool.error().text();
    EXPECT_EQ(*pool, strings) << (utf8 ? "utf8" : "utf16");
  }
  // More offsets declared than fit: a shorter list.
  auto more = wevi_apk_test::string_pool({"a", "b"}, true, 10);
  auto pool = parse_string_pool(more, 0);
  ASSERT_TRUE(pool.has_value());
  // Only the range is fixed: the two real strings must be present, and the ten declared ones
  // cannot all be.
  EXPECT_GE(pool->size(), 2u);
  EXPECT_LT(pool->size(), 10u);
  EXPECT_EQ((*pool)[0], "a");
  // A chunk past the buffer, and too short for its type.
  auto past = wevi_apk_test::string_pool({"a"}, true);
  // One byte is missing from the end, so the declared chunk size now exceeds the buffer.
  past.resize(past.size() - 1);
  EXPECT_EQ(parse_string_pool(past, 0).error().text(),
            "invalid binary AndroidManifest.xml: string pool chunk out of bounds");
  // A single byte cannot hold the 16-bit chunk type, so this fails before any size is looked at.
  EXPECT_EQ(parse_string_pool(std::vector<uint8_t>{1}, 0).error().text(),
            "invalid binary AndroidManifest.xml: truncated string pool type");
}

TEST(AxmlStringPool, StringCrossingChunkEndIsCut) {
  auto chunk = wevi_apk_test::string_pool({"abcdefgh"}, true);
  // Shrink the declared chunk so it ends inside the string's bytes.
  wevi_apk_test::Buf b;
  b.b = chunk;
  // The string data starts after the 28-byte pool header and one 4-byte offset, at byte 32.
  size_t string_start = 28 + 4;
  // Two length bytes and three characters make the chunk end at 32 + 2 + 3 = 37. The other five
  // characters are still in the buffer, so the cut must follow the declared size and not the end
  // of the data.
  b.put32(4, static_cast<uint32_t>(string_start + 2 + 3));
  auto pool = parse_string_pool(b.b, 0);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)[0], "abc");
}

TEST(AxmlAttr, DecodeAndBool) {
  StringPool pool = {"zero", "one"};
  // The arguments are the value type, its data, the raw string index and the pool. A reference
  // ignores the raw index, here the "no string" value.
  EXPECT_EQ(decode_attr_val(1, 0x7f010000, 0xFFFFFFFF, pool), AttrVal::ref(0x7f010000));
  EXPECT_EQ(decode_attr_val(3, 1, 0, pool), AttrVal::text("one"));
  // Data index 9 is outside the two-entry pool, so the raw index 0 is used instead. When both are
  // outside, the result is empty text, not an error.
  EXPECT_EQ(decode_attr_val(3, 9, 0, pool), AttrVal::text("zero"));
  EXPECT_EQ(decode_attr_val(3, 9, 9, pool), AttrVal::text(""));
  EXPECT_EQ(decode_attr_val(16, 5, 0, pool), AttrVal::integer(5));
  EXPECT_EQ(decode_attr_val(17, 0x20, 0, pool), AttrVal::integer(0x20));
  EXPECT_EQ(decode_attr_val(18, 0xFFFFFFFF, 0, pool), AttrVal::boolean(true));
  // For a type without its own decoding, the raw string is preferred if its index is valid.
  // Otherwise the data is kept as an integer.
  EXPECT_EQ(decode_attr_val(4, 7, 1, pool), AttrVal::text("one"));
  EXPECT_EQ(decode_attr_val(4, 7, 9, pool), AttrVal::integer(7));

  // No value means undecided, which differs from false: a reference cannot be judged without the
  // resource table, and "yes" is not an accepted word.
  EXPECT_EQ(AttrVal::ref(1).as_bool(), std::nullopt);
  EXPECT_EQ(AttrVal::integer(2).as_bool(), true);
  EXPECT_EQ(AttrVal::text("True").as_bool(), true);
  EXPECT_EQ(AttrVal::text("0").as_bool(), false);
  EXPECT_EQ(AttrVal::text("yes").as_bool(), std::nullopt);
}

TEST(AxmlDrawable, AdaptiveIconLayersInDocumentOrder) {
  constexpr uint32_t kDrawable = 0x01010199;
  AxmlBuilder b;
  // All four children carry the same attribute, but "other" is not a layer, so its reference must
  // be missing from the result.
  b.start("adaptive-icon")
      .start("background", {A::ref("drawable", kDrawable, 0x7f010001)})
      .end()
      .start("foreground", {A::ref("drawable", kDrawable, 0x7f010002)})
      .end()
      .start("monochrome", {A::str("drawable", kDrawable, "res/mono.png")})
      .end()
      .start("other", {A::ref("drawable", kDrawable, 0x7f010009)})
      .end()
      .end();
  EXPECT_EQ(parse_xml_drawable_refs(b.build()),
            (std::vector<AttrVal>{AttrVal::ref(0x7f010001), AttrVal::ref(0x7f010002), AttrVal::text("res/mono.png")}));

  AxmlBuilder bitmap;
  // Without a resource map src is found by its name, and gravity must not be taken for a drawable.
  bitmap.without_resource_map().start("bitmap", {A::str("src", 0, "res/a.png"), A::str("gravity", 0, "x")}).end();
  EXPECT_EQ(parse_xml_drawable_refs(bitmap.build()), (std::vector<AttrVal>{AttrVal::text("res/a.png")}));

  EXPECT_TRUE(parse_xml_drawable_refs({}).empty());
  // Empty input and bytes that are no document both give an empty list, since this function
  // reports no error.
  EXPECT_TRUE(parse_xml_drawable_refs(std::vector<uint8_t>(64, 0xAB)).empty());
}

}  // namespace
