// Debian's aapt as the oracle: what `aapt dump badging` reports for a
// package, the inspection must report too.
#include <regex>
#include <set>
#include <sstream>

#include "apk/inspect/inspect.hpp"
#include "apk/support/peer.hpp"

namespace {

const std::filesystem::path kOracleFixtures = WEVI_APK_FIXTURES;
const std::filesystem::path kFrameworkRes = "/usr/share/android-framework-res/framework-res.apk";
const std::filesystem::path kAndroguardExamples = "/usr/share/doc/androguard/examples";

// What aapt printed, kept as text so that nothing is lost by converting it. The optional fields
// separate a line that was not printed from one with an empty value.
struct Badging {
  std::string package, version_code, version_name;
  std::optional<std::string> sdk, target_sdk, label;
  std::vector<std::string> zh_labels;
  std::vector<std::string> permissions;  // declared ones, first-seen order
  std::set<std::string> native_code;
};

// Returns the first value written as key='value', or an empty string if there is none. The key
// goes into the regular expression unescaped, so it must not contain special characters.
std::string quoted(const std::string& line, const std::string& key) {
  std::smatch m;
  std::regex re(key + "='([^']*)'");
  return std::regex_search(line, m, re) ? m[1].str() : std::string();
}

std::string after_colon(const std::string& line) {
  size_t a = line.find('\''), b = line.rfind('\'');
  // The text runs from the first quote to the last one, so an apostrophe inside a label survives:
  // 'Bob's App' gives Bob's App. With no quote, or only one, the result is empty.
  return a == std::string::npos || a == b ? std::string() : line.substr(a + 1, b - a - 1);
}

// Turns the output of aapt into fields, line by line. A nonzero exit status gives no value, which
// the corpus test treats as "nothing to compare".
std::optional<Badging> badging(const std::string& aapt, const std::filesystem::path& apk) {
  auto run = wevi_apk_test::run_tool({aapt, "dump", "badging", apk.string()});
  if (run.status != 0) return std::nullopt;
  Badging b;
  std::set<std::string> implied;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("package:")) {
      b.package = quoted(line, "name");
      // The leading space ties the key to the start of an attribute, so it cannot match the tail
      // of a longer name.
      b.version_code = quoted(line, " versionCode");
      b.version_name = quoted(line, " versionName");
    } else if (line.starts_with("sdkVersion:")) {
      b.sdk = after_colon(line);
    } else if (line.starts_with("targetSdkVersion:")) {
      b.target_sdk = after_colon(line);
    } else if (line.starts_with("application-label:")) {
      b.label = after_colon(line);
    } else if (line.starts_with("application-label-zh")) {
      // There is no colon in this prefix, so regional variants such as zh-CN are collected as
      // well.
      b.zh_labels.push_back(after_colon(line));
    } else if (line.starts_with("uses-permission:") || line.starts_with("uses-permission-sdk-23:")) {
      std::string name = quoted(line, "name");
      // Duplicates are dropped while the order is kept, because the list is later compared as a
      // vector with the inspection's own.
      if (std::find(b.permissions.begin(), b.permissions.end(), name) == b.permissions.end())
        b.permissions.push_back(name);
    } else if (line.starts_with("uses-implied-permission:")) {
      implied.insert(quoted(line, "name"));
    } else if (line.starts_with("native-code:")) {
      std::regex item("'([^']*)'");
      // One line can name several ABIs, so all quoted items on it are collected.
      for (std::sregex_iterator it(line.begin(), line.end(), item), end; it != end; ++it)
        b.native_code.insert((*it)[1]);
    }
  }
  // This waits until all lines are read, since an implied-permission line may follow the ordinary
  // line for the same name. Permissions that aapt only implies are not declared in the manifest,
  // and the inspection does not list them.
  std::erase_if(b.permissions, [&](const std::string& p) { return implied.contains(p); });
  return b;
}

// Compares one inspection with one aapt report. Its ASSERT lines leave only this function, so a
// caller's loop carries on with the next package.
void expect_matches(const wevi_apk::InspectedPackage& p, const Badging& b) {
  EXPECT_EQ(p.package_name, b.package);
  // The inspection fills in 1 and "1.0" where the manifest has no version, while aapt prints an
  // empty value, so the same defaults are applied to its side.
  EXPECT_EQ(std::to_string(p.version_code), b.version_code.empty() ? "1" : b.version_code);
  EXPECT_EQ(p.version_name, b.version_name.empty() ? "1.0" : b.version_name);
  EXPECT_EQ(p.min_sdk_version ? std::optional(std::to_string(*p.min_sdk_version)) : std::nullopt, b.sdk);
  EXPECT_EQ(p.target_sdk_version ? std::optional(std::to_string(*p.target_sdk_version)) : std::nullopt, b.target_sdk);
  EXPECT_EQ(p.permissions, b.permissions);
  // Both sides become sets, because the order of the ABIs is not part of the agreement.
  EXPECT_EQ(std::set<std::string>(p.native_abis.begin(), p.native_abis.end()), b.native_code);
  if (!p.localized_labels.empty()) {
    ASSERT_TRUE(b.label.has_value());
    EXPECT_EQ(p.localized_labels.at("default"), *b.label);
  } else if (b.label && !b.label->empty()) {
    // An empty label from aapt is not compared, since the inspection then shows the file stem
    // instead.
    EXPECT_EQ(p.app_label, *b.label);
  }
  if (!b.zh_labels.empty()) {
    ASSERT_TRUE(p.localized_labels.contains("zh"));
    // aapt may report several zh variants but the inspection keeps one, so matching any of them is
    // enough.
    EXPECT_NE(std::find(b.zh_labels.begin(), b.zh_labels.end(), p.localized_labels.at("zh")), b.zh_labels.end());
    EXPECT_EQ(p.app_label, p.localized_labels.at("zh"));
  }
}

TEST(InspectOracle, FixturesAndFrameworkResMatchAaptBadging) {
  auto aapt = wevi_apk_test::find_tool("aapt");
  if (!aapt) GTEST_SKIP() << "aapt not installed";
  std::vector<std::filesystem::path> packages = {kOracleFixtures / "labels.apk", kOracleFixtures / "runner.apk",
                                                 kOracleFixtures / "Star Trail.beta.apk"};
  // The framework package is an extra check that runs only where it is installed. The fixtures are
  // always compared.
  if (std::filesystem::exists(kFrameworkRes)) packages.push_back(kFrameworkRes);
  for (const auto& apk : packages) {
    SCOPED_TRACE(apk.string());
    auto b = badging(*aapt, apk);
    ASSERT_TRUE(b.has_value());
    auto p = wevi_apk::inspect_package_file(apk);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    expect_matches(*p, *b);
  }
}

// The base of the split bundle is what aapt sees in base-master.apk.
TEST(InspectOracle, BundleBaseMatchesAaptOnTheBase) {
  auto aapt = wevi_apk_test::find_tool("aapt");
  if (!aapt) GTEST_SKIP() << "aapt not installed";
  wevi_apk_test::ScratchDir dir;
  auto zip = wevi_apk::zip_reader::ZipFileIndex::open(kOracleFixtures / "bundle.apks");
  ASSERT_TRUE(zip.has_value());
  // aapt needs a package on disk, so the base is taken out of the bundle and written to the
  // scratch directory, which has to live until badging has run.
  auto base = zip->read_entry_capped("splits/base-master.apk", 1 << 20);
  ASSERT_TRUE(base.has_value());
  wevi_apk_test::write_file(dir / "base.apk", std::vector<uint8_t>(base->begin(), base->end()));
  auto b = badging(*aapt, dir / "base.apk");
  ASSERT_TRUE(b.has_value());
  // The inspection reads the whole bundle while aapt saw the base alone, so the fields must agree
  // except for what the splits add.
  auto p = wevi_apk::inspect_package_file(kOracleFixtures / "bundle.apks");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  b->native_code.insert("x86_64");  // added by the splits
  expect_matches(*p, *b);
}

// Real packages and awkward manifests shipped with Debian's androguard: the
// inspection never crashes, and where aapt reads a package, both agree on
// its identity.
TEST(InspectOracle, AndroguardCorpus) {
  auto aapt = wevi_apk_test::find_tool("aapt");
  if (!aapt || !std::filesystem::exists(kAndroguardExamples)) GTEST_SKIP() << "aapt or androguard examples missing";
  size_t inspected = 0, compared = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kAndroguardExamples)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".apk") continue;
    // Inspection comes before the checks that skip a file, so packages that aapt cannot read are
    // still run through it.
    auto p = wevi_apk::inspect_package_file(entry.path());
    ++inspected;
    // An error is an acceptable outcome for these files. Only a successful result has to be
    // consistent.
    if (!p) continue;
    EXPECT_FALSE(p->package_name.empty());
    // A SHA-256 digest has 32 bytes, so its hex text has 64 characters.
    EXPECT_EQ(p->sha256.size(), 64u);
    auto b = badging(*aapt, entry.path());
    if (!b) continue;
    ++compared;
    EXPECT_EQ(p->package_name, b->package) << entry.path();
    EXPECT_EQ(std::to_string(p->version_code), b->version_code.empty() ? "1" : b->version_code) << entry.path();
  }
  // Without this the test would pass even if all files had been skipped before the comparison.
  EXPECT_GT(compared, 0u);
  std::printf("androguard corpus: %zu packages inspected, %zu compared with aapt\n", inspected, compared);
}

}  // namespace
