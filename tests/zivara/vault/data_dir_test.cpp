#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "zivara/vault/data_dir.hpp"
#include "zivara/vault/temp_dir.hpp"

using wevi_zivara::vault::Environment;
using wevi_zivara::vault::resolve_zivara_data_dir;

namespace {

Environment env_of(std::map<std::string, std::string> vars, uid_t uid = ::geteuid()) {
  return Environment{
      .get = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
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
  auto dir = resolve_zivara_data_dir(env_of({{"WEVI_ZIVARA_DATA_DIR", want.string()}, {"HOME", tmp.path()}}));
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, want);
  EXPECT_EQ(wevi_test::file_mode(want), 0700u);
  EXPECT_EQ(wevi_test::file_mode(tmp / "a"), 0700u);
}

TEST(DataDir, EmptyExplicitValueFallsBackToHome) {
  wevi_test::TempDir tmp;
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
  auto other_owner = resolve_zivara_data_dir(env_of({{"TMPDIR", tmp.path().string()}}, ::geteuid() + 1));
  ASSERT_FALSE(other_owner);
  EXPECT_NE(other_owner.error().find("not a private directory"), std::string::npos) << other_owner.error();

  std::filesystem::remove(tmp / ".config/wevi-remote");
  std::filesystem::create_directory_symlink(tmp.path(), tmp / ".config/wevi-remote");
  EXPECT_FALSE(resolve_zivara_data_dir(env_of({{"TMPDIR", tmp.path().string()}})));
}

TEST(DataDir, WithNothingSetAPerUserFolderUnderTmpIsUsed) {
  const uid_t uid = ::geteuid();
  const std::filesystem::path base = std::filesystem::path("/tmp") / ("wevi-remote-" + std::to_string(uid));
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
  std::filesystem::current_path(tmp.path());
  auto dir = resolve_zivara_data_dir(env_of({{"HOME", ""}}));
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, std::filesystem::path(".config/wevi-remote"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / ".config/wevi-remote"));
}
