/*
 * Checks load_or_create_master_key and try_read_existing_master_key against real key files. A
 * missing file is created with 32 bytes and mode 0600, an existing one is accepted as raw bytes or
 * as hex text, and a damaged one is reported and left in place. The last test forks several
 * processes that create the key at the same moment and compares what they returned with the file.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "zivara/vault/fork_race.hpp"
#include "zivara/vault/master_key.hpp"
#include "zivara/vault/temp_dir.hpp"
#include "zivara/vault/text.hpp"

using namespace wevi_zivara::vault;

namespace {

// With a foreign lock the clock runs 31 s ahead, so every lock looks stale and the
// contenders break each other's: creation runs as if unlocked. Without one they really wait
// for each other.
wevi_zivara::vault::MigrateLockOptions lock_options(bool foreign_lock) {
  if (!foreign_lock) return {};
  return {.now = [] { return std::chrono::system_clock::now() + std::chrono::seconds(31); }, .sleep = [](auto) {}};
}

// The 32 bytes 00 to 1f as 64 lowercase hex digits; key_hex turns a loaded key back into this form
// for comparing.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string key_hex(const Key32& key) { return hex_encode(key.span()); }

}  // namespace

TEST(MasterKey, CreatedOnceWithOwnerOnlyModeAndReloaded) {
  wevi_test::TempDir tmp;
  auto first = load_or_create_master_key(tmp.path());
  ASSERT_TRUE(first) << first.error();
  const auto path = tmp / ".host_pin_master.key";
  EXPECT_EQ(wevi_test::file_mode(path), 0600u);
  EXPECT_EQ(wevi_test::file_text(path).size(), 32u);
  auto second = load_or_create_master_key(tmp.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(key_hex(*first), key_hex(*second));
  EXPECT_EQ(wevi_test::count_entries(tmp.path(), ".tmp."), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp / ".migrate.lock"));
}

TEST(MasterKey, AcceptsRawAndHexFormsAndRestrictsMode) {
  const std::string upper = [] {
    std::string s = kKeyHex;
    for (char& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  }();
  const std::string raw = [] {
    auto bytes = hex_decode(kKeyHex);
    return std::string(bytes->begin(), bytes->end());
  }();
  // One key in three spellings: 32 raw bytes, 64 hex digits with a newline (65 bytes), and
  // uppercase digits with two spaces before and CRLF after (68 bytes).
  for (const std::string& content : {raw, kKeyHex + "\n", "  " + upper + "\r\n"}) {
    wevi_test::TempDir tmp;
    const auto path = tmp / ".host_pin_master.key";
    wevi_test::write_file(path, content);
    ::chmod(path.c_str(), 0644);
    auto key = load_or_create_master_key(tmp.path());
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key_hex(*key), kKeyHex);
    EXPECT_EQ(wevi_test::file_text(path), content) << "an accepted file is never rewritten";
    EXPECT_EQ(wevi_test::file_mode(path), 0600u);
    auto again = try_read_existing_master_key(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(key_hex(*again), kKeyHex);
  }
}

// Replacing an existing key file would orphan every secret sealed under it.
TEST(MasterKey, DamagedOrUnreadableFileIsAnErrorAndStaysUntouched) {
  // Three contents that give no key: 31 raw bytes are one short, 62 hex digits stand for 31 bytes,
  // and zz is neither hex nor long enough.
  for (const std::string& content : {std::string(31, 'x'), std::string(kKeyHex.substr(2)), std::string("zz")}) {
    wevi_test::TempDir tmp;
    const auto path = tmp / ".host_pin_master.key";
    wevi_test::write_file(path, content);
    auto key = load_or_create_master_key(tmp.path());
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().find("refusing to replace it"), std::string::npos) << key.error();
    EXPECT_EQ(key.error().find(content), std::string::npos) << "no file content in error texts";
    EXPECT_EQ(wevi_test::file_text(path), content);
    EXPECT_FALSE(try_read_existing_master_key(path));
  }
  wevi_test::TempDir tmp;
  std::filesystem::create_directory(tmp / ".host_pin_master.key");  // read fails with EISDIR
  auto key = load_or_create_master_key(tmp.path());
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().starts_with("failed to read vault key ")) << key.error();
  EXPECT_TRUE(std::filesystem::is_directory(tmp / ".host_pin_master.key"));
}

TEST(MasterKey, ForkedProcessesCreatingAtOnceEndWithOneKey) {
  for (bool foreign_lock : {false, true}) {
    wevi_test::TempDir tmp;
    // Locks that all look stale let every contender run unprotected: the no-replace
    // publication must still leave one key.
    if (foreign_lock) wevi_test::write_file(tmp / ".migrate.lock", "pid=1\n");
    const auto dir = tmp.path();
    auto results = wevi_test::race_in_children(6, [&] {
      auto key = load_or_create_master_key(dir, lock_options(foreign_lock));
      // A child can hand back text alone, so a failure travels as an error string, which cannot
      // equal the hex on disk and fails the comparison below.
      return key ? key_hex(*key) : "error: " + key.error();
    });
    // The helper returns fewer results when a pipe cannot be made; without this check the loop
    // below would pass on an empty list.
    ASSERT_EQ(results.size(), 6u);
    // Results are compared with the file and not just with each other: a process that lost the
    // race must return the published key, not one it made itself.
    const std::string on_disk = hex_encode(as_bytes(wevi_test::file_text(tmp / ".host_pin_master.key")));
    for (const auto& r : results) EXPECT_EQ(r, on_disk) << "foreign lock: " << foreign_lock;
    EXPECT_EQ(wevi_test::count_entries(tmp.path(), ".tmp."), 0);
  }
}
