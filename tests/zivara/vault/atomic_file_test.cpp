/*
 * Exercises atomic_write_bytes on real files in a temporary directory: each test prepares a path,
 * calls it and then looks at the disk or at the returned error text. A successful call must leave
 * the new content in place with mode 0600. Counting entries with ".tmp." in their name shows that
 * no intermediate file stays behind, neither after success nor after a failed rename.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault/temp_dir.hpp"

using wevi_zivara::vault::as_bytes;
using wevi_zivara::vault::atomic_write_bytes;

TEST(AtomicWriteBytes, ReplacesWholeFileWithOwnerOnlyMode) {
  wevi_test::TempDir tmp;
  const auto target = tmp / "hosts.json";
  // The old text is longer than the new one and, after the chmod, readable by everyone, so a
  // leftover tail or an inherited 0644 would show in the checks below.
  wevi_test::write_file(target, "old content that is longer");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(atomic_write_bytes(target, as_bytes("new")));
  EXPECT_EQ(wevi_test::file_text(target), "new");
  EXPECT_EQ(wevi_test::file_mode(target), 0600u);
  EXPECT_EQ(wevi_test::count_entries(tmp.path(), ".tmp."), 0);
}

TEST(AtomicWriteBytes, EmptyContentAndMissingParents) {
  wevi_test::TempDir tmp;
  const auto target = tmp / "x/y/empty.bin";
  ASSERT_TRUE(atomic_write_bytes(target, {}));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  EXPECT_EQ(wevi_test::file_mode(target), 0600u);
  EXPECT_EQ(wevi_test::file_mode(tmp / "x"), 0700u);
}

TEST(AtomicWriteBytes, ParentThatIsAFileFails) {
  wevi_test::TempDir tmp;
  wevi_test::write_file(tmp / "plain", "x");
  auto written = atomic_write_bytes(tmp / "plain/child", as_bytes("y"));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("failed to create parent directory " + (tmp / "plain").string() + ": "))
      << written.error();
  // Error 20 is ENOTDIR on Linux: plain is a regular file, so nothing can be created beneath it.
  EXPECT_NE(written.error().find("(os error 20)"), std::string::npos) << written.error();
}

// The rename cannot replace a non-empty directory: the call fails and nothing is deleted.
TEST(AtomicWriteBytes, FailedRenameKeepsTheOldTargetWhole) {
  wevi_test::TempDir tmp;
  const auto target = tmp / "busy";
  std::filesystem::create_directory(target);
  wevi_test::write_file(target / "inside", "keep me");
  auto written = atomic_write_bytes(target, as_bytes("new"));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("failed to replace " + target.string() + ": ")) << written.error();
  EXPECT_EQ(wevi_test::file_text(target / "inside"), "keep me");
  EXPECT_EQ(wevi_test::count_entries(tmp.path(), ".tmp."), 0);
}

TEST(AtomicWriteBytes, TempFileCreationFailureIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  wevi_test::TempDir tmp;
  std::filesystem::create_directory(tmp / "ro");
  ::chmod((tmp / "ro").c_str(), 0500);
  // Mode 0500 lets the owner list and enter ro but not add entries, so the failure comes at the
  // temp file, before any rename.
  auto written = atomic_write_bytes(tmp / "ro/file", as_bytes("x"));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("failed to create temp file ")) << written.error();
}

TEST(AtomicWriteBytes, TempNameUsesFallbackForNonUtf8Names) {
  // The bytes 0xff and 0xfe cannot occur in valid UTF-8, so the fallback replaces the whole name;
  // the write further down must still reach the file under its raw bytes.
  const std::filesystem::path bad = std::filesystem::path("/d") / std::string("\xff\xfe.bin");
  EXPECT_EQ(wevi_zivara::vault::utf8_file_name_or(bad, "wevi_vault"), "wevi_vault");
  EXPECT_EQ(wevi_zivara::vault::utf8_file_name_or("/d/hosts.json", "wevi_vault"), "hosts.json");
  wevi_test::TempDir tmp;
  ASSERT_TRUE(atomic_write_bytes(tmp.path() / std::string("\xff\xfe.bin"), as_bytes("z")));
  EXPECT_EQ(wevi_test::file_text(tmp.path() / std::string("\xff\xfe.bin")), "z");
}
