/*
 * Saves bookmark lists to hosts.json in a temporary directory, loads them back, and compares both
 * the returned records and the text on disk. PINs are sealed on save and opened on load. A load
 * that meets a plain PIN rewrites the file with it sealed, while one that meets an unusable record
 * or PIN copies the original text to hosts.json.corrupt. The fixture passes the same lock options
 * to both calls, so a test can tell whether the lock was ever waited for.
 */
#include <gtest/gtest.h>

#include "proto/json/record.hpp"
#include "store_test_util.hpp"
#include "zivara/vault/master_key.hpp"
#include "zivara/vault/pin/sealed_pin.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace vault = wevi_zivara::vault;
using vault::SavedHostBookmark;
using wevi_test::file_text;
using wevi_test::write_file;

namespace {

class Bookmarks : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir / "hosts.json"; }
  std::vector<SavedHostBookmark> load() { return vault::load_saved_host_bookmarks(dir.path(), fast_lock); }
  void save(const std::vector<SavedHostBookmark>& list) {
    vault::save_saved_host_bookmarks(dir.path(), list, fast_lock);
  }

  wevi_test::TempDir dir;
  int lock_sleeps = 0;
  // The sleep hook counts and returns at once, so a contended lock costs no real time but leaves a
  // trace in lock_sleeps. It captures this and is valid only as long as the fixture.
  vault::MigrateLockOptions fast_lock{.now = {}, .sleep = [this](std::chrono::milliseconds) { ++lock_sleeps; }};
};

TEST_F(Bookmarks, MissingOrEmptyFileGivesAnEmptyList) {
  EXPECT_TRUE(load().empty());
  EXPECT_FALSE(std::filesystem::exists(file())) << "loading creates nothing";
  write_file(file(), "[]");
  EXPECT_TRUE(load().empty());
  save({});
  EXPECT_EQ(file_text(file()), "[]");
  EXPECT_EQ(wevi_test::file_mode(file()), 0600u);
}

TEST_F(Bookmarks, SavedInFieldOrderWithTwoSpaceIndentation) {
  // Unset optional fields are left out and not written as null: h1 has no key line at all.
  // Non-ASCII names are stored as plain UTF-8, without escapes.
  save({{.host_id = "h1", .host_name = "Desk", .addr = "10.0.0.2:17590"},
        {.host_id = "h2", .host_name = "名前", .addr = "a", .host_identity_pubkey_hex = "ab"}});
  EXPECT_EQ(file_text(file()),
            "[\n  {\n    \"host_id\": \"h1\",\n    \"host_name\": \"Desk\",\n    \"addr\": \"10.0.0.2:17590\"\n  },\n"
            "  {\n    \"host_id\": \"h2\",\n    \"host_name\": \"名前\",\n    \"addr\": \"a\",\n"
            "    \"host_identity_pubkey_hex\": \"ab\"\n  }\n]");
}

TEST_F(Bookmarks, PinsAreSealedOnDiskAndPlainInMemory) {
  const std::vector<SavedHostBookmark> list{
      {.host_id = "h1", .host_name = "n", .addr = "a", .security_pin = "  123456 "},
      {.host_id = "h2", .host_name = "n", .addr = "a", .security_pin = "   "},
  };
  save(list);
  EXPECT_EQ(list[0].security_pin, "  123456 ") << "the caller's list is unchanged";
  const std::string text = file_text(file());
  EXPECT_EQ(text.find("123456"), std::string::npos);
  // Parsed directly and not through load(), which would open the PIN and hide the form in which it
  // is stored.
  auto on_disk = wevi_proto::json::read_text<std::vector<SavedHostBookmark>>(text);
  ASSERT_TRUE(on_disk);
  ASSERT_TRUE((*on_disk)[0].security_pin);
  EXPECT_TRUE((*on_disk)[0].security_pin->starts_with("enc:v1:"));
  EXPECT_FALSE((*on_disk)[1].security_pin) << "a blank PIN is left out";

  auto loaded = load();
  ASSERT_EQ(loaded.size(), 2u);
  // The blanks around the PIN are trimmed when it is sealed, so they do not come back.
  EXPECT_EQ(loaded[0].security_pin, "123456");
  EXPECT_FALSE(loaded[1].security_pin);
  EXPECT_EQ(file_text(file()), text) << "nothing to migrate";
}

TEST_F(Bookmarks, LegacyPlainPinsAreSealedOnce) {
  // Three readable shapes in one file: a plain PIN beside an unknown key, a positional record, and
  // a blank PIN. None of them counts as damage, so no .corrupt copy may appear.
  write_file(file(), R"([{"host_id":"h","host_name":"n","addr":"a","security_pin":"4321","extra":1},
                          ["h2","n2","a2"], {"host_id":"h3","host_name":"n","addr":"a","security_pin":"  "}])");
  auto first = load();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].security_pin, "4321");
  EXPECT_EQ(first[1].host_id, "h2") << "the positional form is read";
  const std::string migrated = file_text(file());
  EXPECT_EQ(migrated.find("4321"), std::string::npos);
  EXPECT_EQ(migrated.find("extra"), std::string::npos) << "unknown keys are dropped by the rewrite";
  EXPECT_NE(migrated.find("enc:v1:"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / ".host_pin_master.key"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".migrate.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "hosts.json.corrupt"));

  auto second = load();
  // The first load returns opened PINs although it has just sealed them on disk, so migrating
  // makes no difference to the caller.
  EXPECT_EQ(second, first);
  EXPECT_EQ(file_text(file()), migrated) << "the second load finds nothing to migrate";
}

TEST_F(Bookmarks, MigrationWithoutAVaultKeyCreatesItUnderTheLock) {
  write_file(file(), R"([{"host_id":"h","host_name":"n","addr":"a","security_pin":"4321"}])");
  ASSERT_FALSE(std::filesystem::exists(dir / ".host_pin_master.key"));
  EXPECT_EQ(load().at(0).security_pin, "4321");
  // If creating the key tried to take the lock again, it would wait for its own caller and the
  // counter would rise above 0.
  EXPECT_EQ(lock_sleeps, 0) << "the nested key creation runs under the lock the migration holds";
  EXPECT_EQ(load().at(0).security_pin, "4321") << "sealed under the key that was created";
}

TEST_F(Bookmarks, ABadRecordCostsOnlyItselfAndTheFileIsKeptAside) {
  // h1 lacks addr, h3 gives host_id twice, the array holds one field, and 7 is no record. Only h2
  // survives, and the skipped ones remain readable in the copy kept aside.
  const std::string original = R"([{"host_id":"h1","host_name":"n"},
        {"host_id":"h2","host_name":"n","addr":"a"},
        {"host_id":"h3","host_id":"x","host_name":"n","addr":"a"},
        ["h4"], 7])";
  write_file(file(), original);
  auto list = load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].host_id, "h2");
  EXPECT_EQ(file_text(file()), original) << "loading does not rewrite the file";
  EXPECT_EQ(file_text(dir / "hosts.json.corrupt"), original);
}

TEST_F(Bookmarks, ANonListFileGivesAnEmptyListAndIsKeptAside) {
  // An object in place of a list, a list cut off in the middle, and a byte that is not valid
  // UTF-8.
  for (std::string content : {"{\"host_id\":\"h\"}", "[{\"host_id\":", "\xFF"}) {
    write_file(file(), content);
    EXPECT_TRUE(load().empty()) << content;
    // Checked in every round, so a later bad file replaces the copy that an earlier one left.
    EXPECT_EQ(file_text(dir / "hosts.json.corrupt"), content);
  }
}

TEST_F(Bookmarks, PinSealedUnderAnotherKeyIsDroppedWithoutRewriting) {
  wevi_test::TempDir other;
  auto foreign = vault::seal_pin(other.path(), "9999");
  ASSERT_TRUE(foreign);
  // The directory gets its own key first, so the foreign PIN fails because the keys differ and not
  // because there is no key yet.
  ASSERT_TRUE(vault::load_or_create_master_key(dir.path()));
  const std::string original = R"([{"host_id":"h","host_name":"n","addr":"a","security_pin":")" + *foreign +
                               R"("},{"host_id":"p","host_name":"n","addr":"a","security_pin":"111"}])";
  write_file(file(), original);
  auto list = load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].security_pin);
  EXPECT_EQ(list[1].security_pin, "111");
  // One load does two things here: 9999 cannot be opened and is dropped from the result, while 111
  // is plain and forces a rewrite. The copy aside holds the text from before that rewrite, so the
  // sealed value is not lost.
  EXPECT_EQ(file_text(dir / "hosts.json.corrupt"), original) << "the unopenable PIN is kept aside";
  EXPECT_NE(file_text(file()), original) << "the legacy PIN beside it was still migrated";
}

TEST_F(Bookmarks, UnopenablePinAloneDoesNotRewriteTheFile) {
  wevi_test::TempDir other;
  auto foreign = vault::seal_pin(other.path(), "9999");
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(vault::load_or_create_master_key(dir.path()));
  const std::string original = R"([{"host_id":"h","host_name":"n","addr":"a","security_pin":")" + *foreign + R"("}])";
  write_file(file(), original);
  // With no plain PIN to migrate there is no reason to write. The sealed value stays in
  // hosts.json, where its own key could still open it.
  EXPECT_FALSE(load().at(0).security_pin);
  EXPECT_EQ(file_text(file()), original);
}

TEST_F(Bookmarks, DebugFormHidesThePin) {
  // These digits occur in no other field, so finding them in the debug text could only mean that
  // the PIN leaked.
  const SavedHostBookmark b{.host_id = "h", .host_name = "n", .addr = "a", .security_pin = "271828"};
  const std::string shown = wevi_proto::json::debug_text(b);
  EXPECT_EQ(shown.find("271828"), std::string::npos);
  EXPECT_NE(shown.find("host_id: \"h\""), std::string::npos);
}

}  // namespace
