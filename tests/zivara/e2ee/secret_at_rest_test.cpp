#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_bytes.hpp"
#include "zivara/e2ee/aead.hpp"
#include "zivara/e2ee/secret_at_rest.hpp"
#include "zivara/vault/fork_race.hpp"
#include "zivara/vault/temp_dir.hpp"

using namespace wevi_zivara::e2ee;

namespace {

std::array<std::uint8_t, 32> key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return k;
}

}  // namespace

TEST(SecretAtRest, SealsWithFreshNonceAndOpens) {
  const auto key = key_of(1);
  const std::string secret = "[{\"id\":\"c1\",\"pin\":\" 12 \"}]";
  auto a = seal_secret_at_rest(key, secret);
  auto b = seal_secret_at_rest(key, secret);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 7 + 24 + 1 + 2 * (secret.size() + 16));
  EXPECT_TRUE(a->starts_with("enc:v1:"));
  EXPECT_EQ((*a)[31], ':');
  for (const auto* sealed : {&*a, &*b}) {
    auto opened = open_secret_at_rest(key, "\n" + *sealed + "  ");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, secret);  // white space inside the secret is kept
  }
  auto empty = seal_secret_at_rest(key, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 7u + 24 + 1 + 32);
  EXPECT_EQ(*open_secret_at_rest(key, *empty), "");

  auto already = seal_secret_at_rest(key, "  " + *a + "\n");
  ASSERT_TRUE(already);
  EXPECT_EQ(*already, *a);
}

// Texts stored by earlier versions were sealed with the session's record cipher (OpenSSL):
// they still open, and what is sealed now opens with that cipher too.
TEST(SecretAtRest, SealedTextsMatchTheRecordCipherBothWays) {
  const auto key = key_of(5);
  const std::string secret = "refresh-token \xE4\xB8\xAD";
  const auto aad = wevi_zivara::vault::as_bytes("mola-key-crypt-w8");
  const auto nonce = wevi_test::unhex_array<12>("000102030405060708090a0b");
  auto record = ChaCha20Poly1305::create(key);
  ASSERT_TRUE(record);
  Bytes body(secret.size() + 16);
  Tag tag{};
  ASSERT_TRUE(record->seal(nonce, aad, wevi_zivara::vault::as_bytes(secret), body.data(), tag));
  std::copy(tag.begin(), tag.end(), body.begin() + static_cast<std::ptrdiff_t>(secret.size()));
  const std::string earlier = "enc:v1:" + wevi_test::hex(nonce) + ":" + wevi_test::hex(body);
  auto opened = open_secret_at_rest(key, earlier);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, secret);

  const std::string now = *seal_secret_at_rest(key, secret);
  const auto now_nonce = wevi_test::unhex_array<12>(now.substr(7, 24));
  const Bytes now_body = wevi_test::unhex(now.substr(32));
  ASSERT_EQ(now_body.size(), secret.size() + 16);
  Tag now_tag{};
  std::copy(now_body.end() - 16, now_body.end(), now_tag.begin());
  std::string plain(secret.size(), '\0');
  ASSERT_TRUE(record->open(now_nonce, aad, ByteView(now_body.data(), secret.size()),
                           reinterpret_cast<std::uint8_t*>(plain.data()), now_tag));
  EXPECT_EQ(plain, secret);
}

TEST(SecretAtRest, MalformedTamperedAndWrongKeyTexts) {
  const auto key = key_of(2);
  const std::string sealed = *seal_secret_at_rest(key, "secret");
  std::string flipped = sealed;
  flipped[40] = flipped[40] == '0' ? '1' : '0';
  std::string flipped_nonce = sealed;
  flipped_nonce[7] = flipped_nonce[7] == '0' ? '1' : '0';
  const std::string nonce = sealed.substr(7, 24);
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"secret", "secret is not in enc:v1 format"},
      {"enc:v2:" + sealed.substr(7), "secret is not in enc:v1 format"},
      {"enc:v1:", "malformed enc:v1 secret envelope"},
      {"enc:v1:" + nonce, "malformed enc:v1 secret envelope"},
      {"enc:v1:" + nonce.substr(0, 22) + sealed.substr(31), "invalid nonce length in enc:v1 secret"},
      {"enc:v1:" + nonce.substr(0, 23) + sealed.substr(31), "invalid hex nonce in enc:v1 secret"},
      {"enc:v1:xy" + nonce.substr(2) + sealed.substr(31), "invalid hex nonce in enc:v1 secret"},
      {sealed + "0", "invalid hex ciphertext in enc:v1 secret"},
      {sealed.substr(0, 32) + "zz", "invalid hex ciphertext in enc:v1 secret"},
      {flipped, "ChaCha20-Poly1305 vault authentication failed"},
      {flipped_nonce, "ChaCha20-Poly1305 vault authentication failed"},
      {sealed.substr(0, 32) + std::string(30, 'a'), "ChaCha20-Poly1305 vault authentication failed"},
      {sealed.substr(0, 32), "ChaCha20-Poly1305 vault authentication failed"},
  };
  for (const Case& c : cases) {
    auto opened = open_secret_at_rest(key, c.text);
    ASSERT_FALSE(opened) << c.text;
    EXPECT_EQ(opened.error(), c.error) << c.text;
  }
  auto wrong = open_secret_at_rest(key_of(3), sealed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "ChaCha20-Poly1305 vault authentication failed");
}

TEST(SecretAtRest, TextThatIsNotUtf8) {
  const auto key = key_of(4);
  auto sealed = seal_secret_at_rest(key, std::string("\xff\xfe", 2));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "secret is not valid UTF-8");
}

TEST(LocalVaultKey, SharesTheVaultKeyFileAndItsRules) {
  wevi_test::TempDir tmp;
  auto key = load_or_create_local_vault_key(tmp.path());
  ASSERT_TRUE(key) << key.error();
  const auto path = tmp / ".host_pin_master.key";
  EXPECT_EQ(wevi_test::file_mode(path), 0600u);
  EXPECT_EQ(wevi_test::file_text(path).size(), 32u);
  ::chmod(path.c_str(), 0640);
  auto again = load_or_create_local_vault_key(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(wevi_test::hex(again->span()), wevi_test::hex(key->span()));
  EXPECT_EQ(wevi_test::file_mode(path), 0600u) << "group bits are removed";

  // The hex form works, and a damaged file is refused and kept.
  wevi_test::write_file(path, wevi_test::hex(key->span()) + "\n");
  EXPECT_EQ(wevi_test::hex(load_or_create_local_vault_key(tmp.path())->span()), wevi_test::hex(key->span()));
  wevi_test::write_file(path, "garbage");
  auto damaged = load_or_create_local_vault_key(tmp.path());
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().find("refusing to replace it"), std::string::npos);
  EXPECT_EQ(wevi_test::file_text(path), "garbage");
}

TEST(LocalVaultKey, ForkedProcessesCreatingAtOnceEndWithOneKey) {
  for (bool foreign_lock : {false, true}) {
    wevi_test::TempDir tmp;
    if (foreign_lock) wevi_test::write_file(tmp / ".migrate.lock", "pid=1\n");
    const auto dir = tmp.path();
    wevi_zivara::vault::MigrateLockOptions lock;
    // Every lock looks stale: the contenders break each other's and run unprotected.
    if (foreign_lock) lock.now = [] { return std::chrono::system_clock::now() + std::chrono::seconds(31); };
    auto results = wevi_test::race_in_children(6, [&] {
      auto key = load_or_create_local_vault_key(dir, lock);
      return key ? wevi_test::hex(key->span()) : "error: " + key.error();
    });
    const std::string on_disk =
        wevi_test::hex(wevi_zivara::vault::as_bytes(wevi_test::file_text(tmp / ".host_pin_master.key")));
    ASSERT_EQ(results.size(), 6u);
    for (const auto& r : results) EXPECT_EQ(r, on_disk) << "foreign lock: " << foreign_lock;
  }
}

TEST(WriteAtomicPrivateText, ReplacesWholeAndReportsBareErrors) {
  wevi_test::TempDir tmp;
  const auto target = tmp / "sub/trusted_controllers.json";
  ASSERT_TRUE(write_atomic_private_text(target, "one"));
  EXPECT_EQ(wevi_test::file_mode(target), 0600u);
  ASSERT_TRUE(write_atomic_private_text(target, "two"));
  EXPECT_EQ(wevi_test::file_text(target), "two");
  EXPECT_EQ(wevi_test::count_entries(tmp / "sub", ".tmp."), 0);

  std::filesystem::create_directory(tmp / "dir");
  wevi_test::write_file(tmp / "dir/inside", "kept");
  auto over_dir = write_atomic_private_text(tmp / "dir", "x");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error(), "Is a directory (os error 21)");
  EXPECT_EQ(wevi_test::file_text(tmp / "dir/inside"), "kept");
  EXPECT_EQ(wevi_test::count_entries(tmp.path(), ".tmp."), 0);

  wevi_test::write_file(tmp / "file", "x");
  auto below_file = write_atomic_private_text(tmp / "file/child", "x");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error(), "Not a directory (os error 20)");
}
