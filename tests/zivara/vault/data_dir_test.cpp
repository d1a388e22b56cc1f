/*
 * Checks how the data directory is chosen from environment variables, created and guarded. env_of
 * packs a map and a uid into an Environment, so a test picks the variables and the expected owner
 * without touching the process environment. The tests then compare the returned path, the modes on
 * disk or fragments of the error text. The last one resolves the directory first and goes on to
 * create_data_dir_folder, which is held to the same rule.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "zivara/vault/data_dir.hpp"
#include "zivara/vault/temp_dir.hpp"

using wevi_zivara::vault::Environment;
using wevi_zivara::vault::resolve_zivara_data_dir;

namespace {

// The map is moved into the lookup function, so the Environment stays valid after this call
// returns. uid is the owner that folders are expected to have; passing one other than the
// effective uid acts out a foreign owner without root.
Environment env_of(std::map<std::string, std::string> vars, uid_t uid = ::geteuid()) {
  return Environment{
      .get = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        // An unset name gives nullopt while a name set to "" gives an empty string; the tests for
        // empty values depend on that difference.
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      .uid = uid,
  };
}

}  // namespace

TEST(DataDir, ExplicitDirectoryWinsAndIsCreatedPrivate) {
  wevi_test::TempDir tmp;
  const auto want = tmp / "a/b/data";
  // HOME is set as well, so the result shows which of the two takes precedence. The folders a, b
  // and data are all missing and have to be created.
  auto dir = resolve_zivara_data_dir(env_of({{"WEVI_ZIVARA_DATA_DIR", want.string()}, {"HOME", tmp.path()}}));
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, want);
  EXPECT_EQ(wevi_test::file_mode(want), 0700u);
  EXPECT_EQ(wevi_test::file_mode(tmp / "a"), 0700u);
}

TEST(DataDir, EmptyExplicitValueFallsBackToHome) {
  wevi_test::TempDir tmp;
  // TMPDIR points elsewhere, so the expected path proves that HOME, not a later fallback, follows
  // an empty explicit value.
  auto dir = resolve_zivara_data_dir(env_of({{"WEVI_ZIVARA_DATA_DIR", ""}, {"HOME", tmp.path()}, {"TMPDIR", "/x"}}));
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tmp.path() / ".config/wevi-remote");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
}

TEST(DataDir, WithoutHomeTheFirstSetOfAppdataAndTmpdirIsUsed) {
  wevi_test::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  auto via_appdata = resolve_zivara_data_dir(env_of({{"APPDATA", (tmp / "app").string()}, {"TMPDIR", "/nonexistent"}}));
  ASSERT_TRUE(via_appdata) << via_appdata.error();
  EXPECT_EQ(*via_appdata, tmp / "app" / ".config/wevi-remote");

  auto via_tmpdir = resolve_zivara_data_dir(env_of({{"TMPDIR", tmp.path().string()}}));
  ASSERT_TRUE(via_tmpdir) << via_tmpdir.error();
  EXPECT_EQ(*via_tmpdir, tmp.path() / ".config/wevi-remote");
  EXPECT_EQ(wevi_test::file_mode(tmp / ".config"), 0700u);
  EXPECT_EQ(wevi_test::file_mode(*via_tmpdir), 0700u);
}

// A shared base (like /tmp) where someone prepared the folders we would use.
TEST(DataDir, FallbackRefusesFoldersThatAreNotPrivate) {
  wevi_test::TempDir tmp;
  ::mkdir((tmp / ".config").c_str(), 0777);
  ::chmod((tmp / ".config").c_str(), 0777);
  auto wide = resolve_zivara_data_dir(env_of({{"TMPDIR", tmp.path().string()}}));
  ASSERT_FALSE(wide);
  EXPECT_NE(wide.error().find(".config"), std::string::npos) << wide.error();

  ::chmod((tmp / ".config").c_str(), 0700);
  // The folder is back at 0700, so its mode can no longer be the reason. It belongs to the real
  // user while the expected owner is one uid higher, which leaves the ownership check to refuse
  // it.
  auto other_owner = resolve_zivara_data_dir(env_of({{"TMPDIR", tmp.path().string()}}, ::geteuid() + 1));
  ASSERT_FALSE(other_owner);
  EXPECT_NE(other_owner.error().find("not by this user"), std::string::npos) << other_owner.error();
}

// Whichever variable chose it, a data directory others could write to is refused, also
// when it is reached through a symbolic link; a link to a private folder of ours is fine.
TEST(DataDir, EverySourceRefusesFoldersOthersCanWrite) {
  const std::string sources[] = {"WEVI_ZIVARA_DATA_DIR", "HOME", "APPDATA", "TMPDIR"};
  for (const std::string& source : sources) {
    wevi_test::TempDir tmp;
    // The explicit variable names the data directory itself, while the other three name a base to
    // which .config/wevi-remote is added.
    const std::filesystem::path dir =
        source == "WEVI_ZIVARA_DATA_DIR" ? tmp / "data" : tmp.path() / ".config/wevi-remote";
    auto env = env_of({{source, source == "WEVI_ZIVARA_DATA_DIR" ? dir.string() : tmp.path().string()}});
    ASSERT_TRUE(resolve_zivara_data_dir(env)) << source;

    // What matters is a write bit for group or others, mask 0022: 0770 has 0020 and 0702 has 0002,
    // so both are refused, while 0755 has neither and is accepted but tightened to 0700.
    for (const unsigned mode : {0770u, 0702u, 0755u}) {
      ::chmod(dir.c_str(), mode);
      auto refused = resolve_zivara_data_dir(env);
      if (mode == 0755u) {
        EXPECT_TRUE(refused) << source << " " << refused.error();
        EXPECT_EQ(wevi_test::file_mode(dir), 0700u) << source << ": closed to the others who could read it";
        continue;
      }
      ASSERT_FALSE(refused) << source << " mode " << std::oct << mode;
      EXPECT_NE(refused.error().find(dir.string()), std::string::npos) << refused.error();
      EXPECT_NE(refused.error().find("chmod go-w"), std::string::npos) << refused.error();
    }
    ::chmod(dir.c_str(), 0700);

    // The data directory as a link: to a folder of ours that others can write, then to a
    // private one.
    const std::filesystem::path shared = tmp / "shared";
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 0777);
    // The real folder has to go first, since the link takes over its path; env then leads through
    // the link without being changed.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory_symlink(shared, dir);
    auto linked = resolve_zivara_data_dir(env);
    ASSERT_FALSE(linked) << source;
    EXPECT_NE(linked.error().find("resolved: " + shared.string()), std::string::npos) << linked.error();
    ::chmod(shared.c_str(), 0700);
    EXPECT_TRUE(resolve_zivara_data_dir(env)) << source;

    // A folder used below it.
    std::filesystem::create_directory(shared / "diagnostics");
    ::chmod((shared / "diagnostics").c_str(), 0777);
    // dir is still the link and shared is private again, so the refusal must come from the open
    // folder inside the link's target.
    auto below = resolve_zivara_data_dir(env);
    ASSERT_FALSE(below) << source;
    EXPECT_NE(below.error().find("diagnostics"), std::string::npos) << below.error();
  }
}

// Another user's folder, reached directly or through our own link (chown needs root).
// What an older version, a hand or a loose umask left readable is closed at start, below
// a data directory reached through a link of ours too; nothing is followed through a link.
TEST(DataDir, AStartClosesWhatIsInItToOthers) {
  // Both rounds check the modes on real, so the second shows that the contents are also closed
  // when the data directory is given as a link.
  for (const bool via_link : {false, true}) {
    SCOPED_TRACE(via_link ? "data directory reached through a link" : "data directory itself");
    wevi_test::TempDir tmp;
    const auto real = tmp / "real";
    const auto data = via_link ? tmp / "link" : real;
    std::filesystem::create_directories(real / "crash_guard");
    std::filesystem::create_directories(real / "diagnostics");
    if (via_link) std::filesystem::create_directory_symlink(real, data);
    wevi_test::write_file(real / "crash_guard" / "pending_a1.json", "{}");
    wevi_test::write_file(real / "cloud_session.json", "{}");
    wevi_test::write_file(tmp / "elsewhere.log", "x");
    // A log name inside the data directory that leads out of it: a chmod that followed the link
    // would change elsewhere.log from 0644, which the check on that file would catch.
    std::filesystem::create_symlink(tmp / "elsewhere.log", real / "diagnostics" / "wevi-diag.log");
    for (const auto& p : {real, real / "crash_guard", real / "diagnostics"}) ::chmod(p.c_str(), 0755);
    for (const auto& p : {real / "crash_guard" / "pending_a1.json", real / "cloud_session.json", tmp / "elsewhere.log"})
      ::chmod(p.c_str(), 0644);
    auto dir = resolve_zivara_data_dir(env_of({{"WEVI_ZIVARA_DATA_DIR", data.string()}}));
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(wevi_test::file_mode(real), 0700u);
    EXPECT_EQ(wevi_test::file_mode(real / "crash_guard"), 0700u);
    EXPECT_EQ(wevi_test::file_mode(real / "diagnostics"), 0700u);
    EXPECT_EQ(wevi_test::file_mode(real / "crash_guard" / "pending_a1.json"), 0600u);
    EXPECT_EQ(wevi_test::file_mode(real / "cloud_session.json"), 0600u);
    EXPECT_EQ(wevi_test::file_mode(tmp / "elsewhere.log"), 0644u) << "a link's target is left as it is";
    EXPECT_TRUE(std::filesystem::is_symlink(real / "diagnostics" / "wevi-diag.log"));
  }
}

TEST(DataDir, FoldersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  wevi_test::TempDir tmp;
  const std::filesystem::path foreign = tmp / "foreign";
  std::filesystem::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  // chown takes a plain number, so uid 4242 needs no account. The mode is already 0700, which
  // leaves ownership as the reason for the refusal.
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  auto direct = resolve_zivara_data_dir(env_of({{"WEVI_ZIVARA_DATA_DIR", foreign.string()}}));
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().find("owned by uid 4242"), std::string::npos) << direct.error();

  std::filesystem::create_directories(tmp / "home/.config");
  // The link is made by this user and the foreign owner shows up after following it, which is why
  // the message must name the resolved path too.
  std::filesystem::create_directory_symlink(foreign, tmp / "home/.config/wevi-remote");
  auto via_link = resolve_zivara_data_dir(env_of({{"HOME", (tmp / "home").string()}}));
  ASSERT_FALSE(via_link);
  EXPECT_NE(via_link.error().find("owned by uid 4242"), std::string::npos) << via_link.error();
  EXPECT_NE(via_link.error().find("resolved: " + foreign.string()), std::string::npos) << via_link.error();

  // A link that someone else planted, even to a folder of ours.
  std::filesystem::create_directory(tmp / "mine");
  ::chmod((tmp / "mine").c_str(), 0700);
  std::filesystem::create_directory_symlink(tmp / "mine", tmp / "planted");
  // lchown changes the link itself, where chown would follow it and give away mine. The target
  // stays ours and private, so the link's owner must cause the refusal.
  ASSERT_EQ(::lchown((tmp / "planted").c_str(), 4242, 4242), 0);
  auto planted = resolve_zivara_data_dir(env_of({{"WEVI_ZIVARA_DATA_DIR", (tmp / "planted").string()}}));
  ASSERT_FALSE(planted);
  EXPECT_NE(planted.error().find("symbolic link owned by uid 4242"), std::string::npos) << planted.error();
}

TEST(DataDir, WithNothingSetAPerUserFolderUnderTmpIsUsed) {
  const uid_t uid = ::geteuid();
  const std::filesystem::path base = std::filesystem::path("/tmp") / ("wevi-remote-" + std::to_string(uid));
  // The path lies in the real /tmp and may come from earlier use, so its presence is noted before
  // resolving, and the removal at the end spares a folder that was already there.
  const bool existed = std::filesystem::exists(base);
  auto dir = resolve_zivara_data_dir(env_of({}, uid));
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, base / ".config/wevi-remote");
  EXPECT_EQ(wevi_test::file_mode(base), 0700u);
  if (!existed) std::filesystem::remove_all(base);
}

TEST(DataDir, EmptyHomeGivesARelativeDirectory) {
  wevi_test::TempDir tmp;
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back right after the call and
  // before the first ASSERT, which could return early and leave later tests in a deleted folder.
  std::filesystem::current_path(tmp.path());
  auto dir = resolve_zivara_data_dir(env_of({{"HOME", ""}}));
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(dir);
  // An empty HOME counts as set and gives a path without a leading slash, so the folder is made
  // under tmp, the working directory during the call.
  EXPECT_EQ(*dir, std::filesystem::path(".config/wevi-remote"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / ".config/wevi-remote"));
}

// Folders the program makes below the data directory keep its rule: made private when
// missing, refused when pre-made open to others, through a link to such a folder, or
// given to another user (chown needs root).
TEST(DataDir, FoldersMadeBelowItKeepTheSameRule) {
  using wevi_zivara::vault::create_data_dir_folder;
  namespace fs = std::filesystem;
  wevi_test::TempDir tmp;
  const fs::path data = tmp / "data";
  const auto env = env_of({{"WEVI_ZIVARA_DATA_DIR", data.string()}});
  ASSERT_TRUE(resolve_zivara_data_dir(env));
  const uid_t uid = ::geteuid();

  auto made = create_data_dir_folder(data, "staging", uid);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, data / "staging");
  EXPECT_EQ(wevi_test::file_mode(data / "staging"), 0700u);
  EXPECT_TRUE(create_data_dir_folder(data, "staging", uid));  // an existing private one
  auto nested = create_data_dir_folder(data, "a/b", uid);
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(wevi_test::file_mode(data / "a"), 0700u);
  EXPECT_EQ(wevi_test::file_mode(data / "a/b"), 0700u);
  ::chmod((data / "a").c_str(), 0777);  // an open folder on the way
  // b itself is still 0700, so this refusal comes from its parent a: a folder on the way is
  // checked too, not just the last one.
  EXPECT_FALSE(create_data_dir_folder(data, "a/b", uid));

  // Pre-made open to others: refused here and by the data directory's resolution.
  ::chmod((data / "staging").c_str(), 0777);
  auto open = create_data_dir_folder(data, "staging", uid);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().find("refusing data directory folder " + (data / "staging").string()), std::string::npos)
      << open.error();
  EXPECT_NE(open.error().find("chmod go-w"), std::string::npos) << open.error();
  auto resolved = resolve_zivara_data_dir(env);
  ASSERT_FALSE(resolved);
  EXPECT_NE(resolved.error().find("staging"), std::string::npos) << resolved.error();

  // A link to a folder of ours others can write, then to a private one (as the data
  // directory itself may be).
  fs::remove(data / "staging");
  const fs::path shared = tmp / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  fs::create_directory_symlink(shared, data / "staging");
  auto linked = create_data_dir_folder(data, "staging", uid);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("resolved: " + shared.string()), std::string::npos) << linked.error();
  ::chmod(shared.c_str(), 0700);
  EXPECT_TRUE(create_data_dir_folder(data, "staging", uid));

  // Not a folder at all.
  fs::remove(data / "staging");
  // The remove above took away the link and left shared alone, so the name is free for a regular
  // file.
  wevi_test::write_file(data / "staging", "x");
  auto file = create_data_dir_folder(data, "staging", uid);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find("it is not a directory"), std::string::npos) << file.error();
  fs::remove(data / "staging");

  // The skip stands this far down so that the checks above have already run for an ordinary user.
  if (uid != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const fs::path foreign = tmp / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  fs::create_directory_symlink(foreign, data / "staging");
  auto theirs = create_data_dir_folder(data, "staging", uid);
  ASSERT_FALSE(theirs);
  EXPECT_NE(theirs.error().find("owned by uid 4242"), std::string::npos) << theirs.error();
  // Removing the link leaves foreign alone and frees the name for a real folder, which tests
  // ownership without a link in between.
  fs::remove(data / "staging");
  fs::create_directory(data / "staging");
  ASSERT_EQ(::chown((data / "staging").c_str(), 4242, 4242), 0);
  auto given = create_data_dir_folder(data, "staging", uid);
  ASSERT_FALSE(given);
  EXPECT_NE(given.error().find("owned by uid 4242"), std::string::npos) << given.error();
}
