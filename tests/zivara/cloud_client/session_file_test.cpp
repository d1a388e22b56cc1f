// "cloud_session.json" in a temporary data directory: what is written, what loads, and
// what a failure or a killed writer leaves behind; and the active lease.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "proto/json/record.hpp"
#include "support/peers.hpp"
#include "support/temp_files.hpp"
#include "zivara/cloud/client/session_file.hpp"

namespace {

using namespace wevi_zivara::cloud;
using wevi_proto::cloud::DeviceMeshLease;
using wevi_test::TempDir;

DeviceMeshLease lease(std::string id) {
  DeviceMeshLease l;
  l.lease_id = std::move(id);
  l.user_id = "user-1";
  l.email = "u@example.test";
  l.device_id = "dev-1";
  l.display_name = "Desk";
  l.os_platform = "linux";
  l.public_key_hex = std::string(64, 'a');
  l.issued_at_ms = 1;
  l.expires_at_ms = 2;
  l.signature_hex = std::string(128, 'b');
  return l;
}

PersistedCloudSession session(std::string access, std::string refresh, std::string lease_id = "lease-1") {
  return {"http://127.0.0.1:9", std::move(access), std::move(refresh), lease(std::move(lease_id))};
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(CloudSessionFile, RoundTripSealsTheTokensPrivatelyInKeyOrder) {
  TempDir dir;
  const auto file = dir / "cloud_session.json";
  wevi_test::write_file(file, "{}");
  ::chmod(file.c_str(), 0644);
  const auto files_before = entries(dir.path());

  const auto saved = session("access-secret", "refresh-secret");
  ASSERT_TRUE(save_cloud_session(dir.path(), saved));
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string text = wevi_test::file_text(file);
  EXPECT_EQ(text.find("access-secret"), std::string::npos);
  EXPECT_EQ(text.find("refresh-secret"), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\n  \"cloud_base_url\": \"http://127.0.0.1:9\",\n  \"access_token\": \"enc:v1:"));
  EXPECT_LT(text.find("\"refresh_token\": \"enc:v1:"), text.find("\"lease\": {\n    \"lease_id\""));
  EXPECT_NE(text.back(), '\n');
  // Besides the session file only the vault key appeared: no temporary file is left.
  EXPECT_EQ(entries(dir.path()), files_before + 1);

  set_active_cloud_lease(std::nullopt);
  auto loaded = load_cloud_session(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, saved);
  EXPECT_EQ(active_cloud_lease(), saved.lease);
}

TEST(CloudSessionFile, PlainTokensLoadAndAreSealedOnTheNextSave) {
  TempDir dir;
  auto plain = session("plain-access", "");
  wevi_test::write_file(dir / "cloud_session.json", wevi_proto::json::write_pretty_text(plain));
  auto loaded = load_cloud_session(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->access_token.value, "plain-access");
  ASSERT_TRUE(save_cloud_session(dir.path(), *loaded));
  const auto j = nlohmann::json::parse(wevi_test::file_text(dir / "cloud_session.json"));
  EXPECT_TRUE(j["access_token"].get<std::string>().starts_with("enc:v1:"));
  EXPECT_EQ(j["refresh_token"], "");  // an empty token is not sealed
  EXPECT_EQ(load_cloud_session(dir.path())->access_token.value, "plain-access");
}

TEST(CloudSessionFile, WhatLoadsAndWhatDoesNot) {
  const auto full = nlohmann::json::parse(wevi_proto::json::write_text(session("a", "r")));
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  auto without = [&](const char* key) {
    auto j = full;
    j.erase(key);
    return j.dump();
  };
  std::string twice = full.dump();
  twice.insert(1, R"("access_token":"x",)");
  const Case cases[] = {
      {"complete", full.dump(), true},
      {"no refresh token", without("refresh_token"), true},
      {"unknown key", R"({"extra":1,)" + full.dump().substr(1), true},
      {"no lease", without("lease"), false},
      {"no access token", without("access_token"), false},
      {"a key twice", twice, false},
      {"not JSON", "cloud", false},
      {"not UTF-8", "\xff\xfe", false},
      {"a sealed token that does not open", R"({"access_token":"enc:v1:00:00",)" + without("access_token").substr(1),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    wevi_test::write_file(dir / "cloud_session.json", c.text);
    set_active_cloud_lease(lease("before"));
    auto loaded = load_cloud_session(dir.path());
    EXPECT_EQ(loaded.has_value(), c.loads);
    EXPECT_EQ(active_cloud_lease()->lease_id, c.loads ? "lease-1" : "before");
    if (loaded && std::string(c.name) == "no refresh token") {
      EXPECT_TRUE(loaded->refresh_token.empty());
    }
  }
  TempDir empty;
  set_active_cloud_lease(lease("kept"));
  EXPECT_FALSE(load_cloud_session(empty.path()));
  EXPECT_EQ(active_cloud_lease()->lease_id, "kept");
}

TEST(CloudSessionFile, AFailedSaveStillSetsTheActiveLease) {
  TempDir dir;
  wevi_test::write_file(dir / "plain-file", "x");
  set_active_cloud_lease(std::nullopt);
  // A directory below a regular file can never be made, whoever runs the test.
  auto saved = save_cloud_session(dir / "plain-file" / "data", session("a", "r", "new-lease"));
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(active_cloud_lease()->lease_id, "new-lease");
}

TEST(CloudSessionFile, ClearForgetsTheLeaseAndTheFile) {
  TempDir dir;
  ASSERT_TRUE(save_cloud_session(dir.path(), session("a", "r")));
  clear_cloud_session(dir.path());
  EXPECT_FALSE(active_cloud_lease());
  EXPECT_FALSE(std::filesystem::exists(dir / "cloud_session.json"));
  clear_cloud_session(dir.path());
  EXPECT_FALSE(active_cloud_lease());
}

TEST(CloudSessionFile, AWriterKilledMidSaveLeavesTheOldOrTheNewFile) {
  TempDir dir;
  const auto old_session = session("old-access", "old-refresh", "old");
  const auto new_session = session("new-access", "new-refresh", "new");
  ASSERT_TRUE(save_cloud_session(dir.path(), old_session));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    for (bool flip = false;; flip = !flip) {
      (void)save_cloud_session(dir.path(), flip ? old_session : new_session);
      const char one = 1;
      (void)::write(ready[1], &one, 1);
    }
  }
  ::close(ready[1]);
  // Several saves done (or the deadline passed), then killed wherever it is.
  char seen[8];
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + wevi_test::kReadyLimit;
  while (got < sizeof seen && std::chrono::steady_clock::now() < deadline) {
    pollfd p{ready[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(ready[0], seen, sizeof seen - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ASSERT_EQ(got, sizeof seen) << "the writer did not save in time";
  auto loaded = load_cloud_session(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(*loaded == old_session || *loaded == new_session);
}

}  // namespace
