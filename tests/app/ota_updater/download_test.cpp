// The verified download against the test cloud's file route, mode by mode:
// the text it ends with, the requests the route saw, no temporary file left
// and the old destination unchanged whenever it fails.
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/ota_updater/authority.hpp"
#include "app/ota_updater/download.hpp"
#include "ota_test.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"

namespace {

namespace ota = wevi_zivara_app_lib::ota_updater;
using namespace wevi_test::ota;
using wevi_test::CloudFixture;
using wevi_test::TempDir;
using Kind = wevi_proto::cloud::OtaArtifactKind;

constexpr std::uint64_t kMiB = 1024 * 1024;

ota::OtaDownloadSettings test_settings() {
  ota::OtaDownloadSettings s;
  s.connect_timeout = std::chrono::milliseconds(2000);
  s.read_timeout = std::chrono::milliseconds(2000);
  s.probe_timeout = std::chrono::milliseconds(1500);
  s.direct_probe_timeout = std::chrono::milliseconds(1500);
  s.allow_loopback_http = true;
  return s;
}

// The Range header of every request the route saw ("" without one).
std::vector<std::string> ranges_seen(CloudFixture& cloud, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& r : cloud.requests_for(path)) out.push_back(r.at("headers").value("range", ""));
  return out;
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.started());
    env.unset("http_proxy");
    env.unset("https_proxy");
    env.unset("all_proxy");
    env.unset("HTTPS_PROXY");
    env.unset("ALL_PROXY");
  }

  // Serves `bytes` at `path` in `mode` (plus `extra` fields of the file command).
  std::string serve(const std::string& path, const Bytes& bytes, const std::string& mode,
                    nlohmann::json extra = nlohmann::json::object()) {
    const auto source = dir / ("src-" + std::to_string(++sources));
    write_file(source, bytes);
    nlohmann::json cmd = {{"cmd", "file"}, {"path", path}, {"source", source.string()}, {"mode", mode}};
    if (extra.is_object()) cmd.update(extra);
    EXPECT_TRUE(cloud.script(cmd));
    return cloud.base_url() + path;
  }

  std::expected<std::filesystem::path, std::string> download(const std::string& url, const std::string& digest,
                                                             std::uint64_t max_bytes,
                                                             const ota::OtaDownloadSettings& s = test_settings()) {
    return ota::download_verified_ota_artifact_blocking(url, digest, destination(), max_bytes, progress.callback(), s);
  }

  std::filesystem::path destination() const { return dir / "updates" / "core.bin.gz"; }

  wevi_test::ScopedEnv env;
  CloudFixture cloud;
  TempDir dir;
  ProgressLog progress;
  int sources = 0;
};

struct Row {
  const char* name;
  std::string mode;
  std::uint64_t size;
  nlohmann::json extra;
  // The record's size, when it is not the file's.
  std::optional<std::uint64_t> announced;
  // Empty: success. Else the exact text, or its beginning when `prefix`.
  std::string error;
  bool prefix = false;
  // The Range headers the route saw, in order; none: not checked exactly.
  std::optional<std::vector<std::string>> ranges;
};

std::vector<std::string> four_ranges(std::uint64_t total) {
  const std::uint64_t part = (total + 3) / 4;
  std::vector<std::string> out{"bytes=0-0"};
  for (std::uint64_t i = 0; i < 4 && i * part < total; ++i)
    out.push_back(fmt::format("bytes={}-{}", i * part, std::min(total, (i + 1) * part) - 1));
  return out;
}

TEST_F(DownloadTest, ModesOfTheFileRoute) {
  const std::uint64_t three = 3 * kMiB + 5;
  const std::vector<Row> rows = {
      {"ranges", "ranges", three, {}, {}, "", false, {}},
      {"exactly 2 MiB goes in four segments", "ranges", 2 * kMiB, {}, {}, "", false, four_ranges(2 * kMiB)},
      {"one byte above 2 MiB", "ranges", 2 * kMiB + 1, {}, {}, "", false, four_ranges(2 * kMiB + 1)},
      {"one byte below 2 MiB is one stream",
       "ranges",
       2 * kMiB - 1,
       {},
       {},
       "",
       false,
       std::vector<std::string>{"bytes=0-0", ""}},
      {"200 only: the probe is the download", "whole", three, {}, {}, "", false, std::vector<std::string>{"bytes=0-0"}},
      {"404 ends at once",
       "status",
       4096,
       {{"status", 404}},
       {},
       "下载更新包返回 HTTP 404 Not Found",
       false,
       std::vector<std::string>{"bytes=0-0"}},
      {"500, then the full request and its direct retry",
       "status",
       4096,
       {{"status", 500}},
       {},
       "下载更新包返回 HTTP 500 Internal Server Error",
       false,
       std::vector<std::string>{"bytes=0-0", "", ""}},
      {"cut after 1000 of the announced bytes",
       "cut",
       300000,
       {{"after", 1000}},
       {},
       "流式读取更新包中断: ",
       true,
       std::vector<std::string>{"bytes=0-0"}},
      {"stall after 5000 bytes",
       "stall",
       300000,
       {{"after", 5000}},
       {},
       "流式读取更新包中断: transfer stalled",
       true,
       std::vector<std::string>{"bytes=0-0"}},
      {"an over-long segment falls back to one stream", "long_segment", three, {}, {}, "", false, {}},
      {"a total above the record's size is one stream, cut at the ceiling",
       "ranges",
       three,
       {},
       three - 1,
       std::string(ota::kTooLarge),
       false,
       std::vector<std::string>{"bytes=0-0", ""}},
      {"Accept-Ranges none beside bytes",
       "ranges",
       three,
       {{"accept_ranges", "bytes, none"}},
       {},
       "",
       false,
       std::vector<std::string>{"bytes=0-0", ""}},
      {"no Accept-Ranges",
       "ranges",
       three,
       {{"accept_ranges", ""}},
       {},
       "",
       false,
       std::vector<std::string>{"bytes=0-0", ""}},
      {"127 bytes are too few",
       "ranges",
       127,
       {},
       {},
       std::string(ota::kTooSmall),
       false,
       std::vector<std::string>{"bytes=0-0", ""}},
      {"128 bytes pass", "ranges", 128, {}, {}, "", false, std::vector<std::string>{"bytes=0-0", ""}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = "/files/row" + std::to_string(++n);
    const Bytes bytes = random_bytes(row.size, static_cast<std::uint32_t>(n));
    const std::string url = serve(path, bytes, row.mode, row.extra);
    const Bytes old = {'o', 'l', 'd'};
    std::filesystem::create_directories(destination().parent_path());
    write_file(destination(), old);
    const auto r = download(url, sha256_hex(bytes), row.announced.value_or(row.size));
    if (row.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, destination());
      EXPECT_EQ(read_file(destination()), bytes);
    } else {
      ASSERT_FALSE(r.has_value());
      if (row.prefix)
        EXPECT_TRUE(r.error().starts_with(row.error)) << r.error();
      else
        EXPECT_EQ(r.error(), row.error);
      EXPECT_EQ(read_file(destination()), old);
    }
    EXPECT_EQ(folder_names(destination().parent_path()), std::vector<std::string>{"core.bin.gz"});
    const auto seen = ranges_seen(cloud, path);
    if (row.ranges) {
      auto got = seen;
      // The segments' order of arrival is their own.
      if (got.size() > 2) std::sort(got.begin() + 1, got.end());
      auto want = *row.ranges;
      if (want.size() > 2) std::sort(want.begin() + 1, want.end());
      EXPECT_EQ(got, want);
    } else {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.front(), "bytes=0-0");
    }
    if (std::string_view(row.name) == "an over-long segment falls back to one stream") {
      EXPECT_EQ(seen.back(), "");  // the fallback: one full request
    }
  }
}

TEST_F(DownloadTest, WrongBytesAreRefusedWithBothDigests) {
  const Bytes bytes = random_bytes(3 * kMiB, 11);
  Bytes inverted = bytes;
  for (auto& b : inverted) b ^= 0xFF;
  const std::string url = serve("/files/wrong", bytes, "wrong");
  const auto r = download(url, sha256_hex(bytes), bytes.size());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            fmt::format("更新包 SHA-256 完整性校验未通过 (期望 {}, 实际 {})", sha256_hex(bytes), sha256_hex(inverted)));
  // The parallel result failed its digest and was fetched once more as one stream.
  const auto seen = ranges_seen(cloud, "/files/wrong");
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.back(), "");
  EXPECT_FALSE(std::filesystem::exists(destination()));
  EXPECT_TRUE(folder_names(destination().parent_path()).empty());
}

TEST_F(DownloadTest, ProgressRunsFromZeroToTheTotal) {
  const Bytes bytes = random_bytes(4 * kMiB, 3);
  const std::string url = serve("/files/progress", bytes, "ranges");
  ASSERT_TRUE(download(url, sha256_hex(bytes), bytes.size()).has_value());
  const auto calls = progress.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), (ProgressLog::Call{0, 0, 0}));
  EXPECT_EQ(calls[1], (ProgressLog::Call{0, bytes.size(), 0}));
  EXPECT_EQ(std::get<0>(calls.back()), bytes.size());
  EXPECT_EQ(std::get<1>(calls.back()), bytes.size());
  EXPECT_GT(std::get<2>(calls.back()), 0u);
  for (const auto& [done, total, speed] : calls) EXPECT_LE(done, std::max<std::uint64_t>(total, bytes.size()));
}

TEST_F(DownloadTest, RightBytesAtTheDestinationAreReusedWithoutARequest) {
  const Bytes bytes = random_bytes(4096, 5);
  const std::string url = serve("/files/reuse", bytes, "ranges");
  std::filesystem::create_directories(destination().parent_path());
  write_file(destination(), bytes);
  const auto r = download(url, sha256_hex(bytes), bytes.size());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(progress.calls(), (std::vector<ProgressLog::Call>{{4096, 4096, 0}}));
  cloud.sync();
  EXPECT_TRUE(cloud.requests_for("/files/reuse").empty());
}

TEST_F(DownloadTest, AddressesAndDigestsAreCheckedBeforeAnyFile) {
  const Bytes bytes = random_bytes(4096, 6);
  const std::string url = serve("/files/addr", bytes, "ranges");
  const std::string digest = sha256_hex(bytes);
  struct Case {
    std::string url;
    std::string digest;
    std::string error;
  };
  const std::string port = std::to_string(cloud.port());
  const std::vector<Case> cases = {
      {"HTTPS://127.0.0.1:" + port + "/files/addr", digest, std::string(ota::kUntrustedAddress)},
      {"http://localhost.example:" + port + "/files/addr", digest, std::string(ota::kUntrustedAddress)},
      {"http://127.0.0.10:" + port + "/files/addr", digest, std::string(ota::kUntrustedAddress)},
      {"ftp://127.0.0.1/files/addr", digest, std::string(ota::kUntrustedAddress)},
      {url, "abc", std::string(ota::kBadDigest)},
      {url, digest + "0", std::string(ota::kBadDigest)},
      {url, std::string(64, 'g'), std::string(ota::kBadDigest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.digest);
    const auto r = download(c.url, c.digest, 4096);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(destination().parent_path()));
  }
  // Without the loopback flag, plain http is not trusted at all.
  auto strict = test_settings();
  strict.allow_loopback_http = false;
  EXPECT_EQ(download(url, digest, 4096, strict).error(), ota::kUntrustedAddress);
  cloud.sync();
  EXPECT_TRUE(cloud.requests_for("/files/addr").empty());
  // Blanks around the address and an upper-case digest are accepted.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto r = download("  " + url + " \t", " " + upper + " ", 4096);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_file(destination()), bytes);
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToTrustedAddresses) {
  const Bytes bytes = random_bytes(5000, 8);
  const std::string target = serve("/files/target", bytes, "ranges");
  serve("/files/hop", {}, "redirect", {{"location", "/files/target"}});
  const auto ok = download(cloud.base_url() + "/files/hop", sha256_hex(bytes), bytes.size());
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(read_file(destination()), bytes);
  // The full request goes to the address the probe was redirected to.
  EXPECT_EQ(ranges_seen(cloud, "/files/target"), (std::vector<std::string>{"bytes=0-0", ""}));

  std::filesystem::remove(destination());
  serve("/files/away", {}, "redirect", {{"location", "http://192.0.2.1/evil"}});
  const auto away = download(cloud.base_url() + "/files/away", sha256_hex(bytes), bytes.size());
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error(), "下载更新包失败: redirect to an untrusted address refused");
  EXPECT_FALSE(std::filesystem::exists(destination()));
}

TEST_F(DownloadTest, AProxyThatRefusesFallsBackToTheDirectClient) {
  const Bytes bytes = random_bytes(3 * kMiB, 9);
  const std::string url = serve("/files/proxy", bytes, "ranges");
  env.set("http_proxy", cloud.refusing_proxy());
  const auto r = download(url, sha256_hex(bytes), bytes.size());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_file(destination()), bytes);
  // The refused probe never reached the route: the direct probe and the four segments did.
  EXPECT_EQ(ranges_seen(cloud, "/files/proxy").size(), 5u);
}

TEST_F(DownloadTest, ASlowProbeIsRepeatedDirectlyAndTheDirectClientKept) {
  const Bytes bytes = random_bytes(3000, 10);
  const std::string url = serve("/files/slow", bytes, "ranges", {{"probe_delay_ms", 4000}});
  const auto r = download(url, sha256_hex(bytes), bytes.size());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(ranges_seen(cloud, "/files/slow"), (std::vector<std::string>{"bytes=0-0", "bytes=0-0", ""}));
}

TEST_F(DownloadTest, TheAwaitableFormRunsOnTheBlockingPool) {
  const Bytes bytes = random_bytes(3 * kMiB, 12);
  const std::string url = serve("/files/async", bytes, "ranges");
  asio::io_context io;
  std::optional<std::expected<std::filesystem::path, std::string>> out;
  std::vector<std::uint64_t> seen;
  std::mutex m;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = ota::download_verified_ota_artifact_with_progress(
            url, sha256_hex(bytes), destination(), bytes.size(),
            [&](std::uint64_t d, std::uint64_t, std::uint64_t) {
              std::lock_guard lock(m);
              seen.push_back(d);
            },
            test_settings());
        out = co_await std::move(job);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value()) << out->error();
  EXPECT_EQ(read_file(destination()), bytes);
  EXPECT_EQ(seen.back(), bytes.size());
}

TEST(OtaAuthority, BuildsWithoutAKeyRefuseEveryArtifact) {
  // The tests' build is given no update key.
  EXPECT_EQ(ota::resolve_trusted_authority_pubkey("https://cloud.example", std::string(64, 'a')).error(),
            ota::kNoAuthorityKey);
  Authority authority;
  const auto a = authority.artifact("https://updates.example/core.gz", random_bytes(4096));
  EXPECT_EQ(ota::verify_ota_artifact(a, Kind::CorePatch, std::nullopt, now_ms()).error(), ota::kNoAuthorityKey);
  EXPECT_TRUE(ota::verify_ota_artifact(a, Kind::CorePatch, authority.pubkey_hex(), now_ms()).has_value());
}

TEST(OtaAuthority, ARecordThatIsNotTheSignedOneIsRefused) {
  Authority authority;
  Authority announced;  // the key a manifest might carry beside the record
  const auto good = authority.artifact("https://updates.example/core.gz", random_bytes(4096));
  auto changed = good;
  changed.download_url = "https://updates.example/other.gz";
  auto expired = good;
  expired.issued_at_ms = now_ms() - 7'200'000;
  expired.expires_at_ms = now_ms() - 3'600'000;
  expired = authority.sign(expired);
  const auto by_announced = announced.sign(good);
  struct Case {
    const char* name;
    wevi_proto::cloud::SignedClientOtaArtifact record;
    std::string error_prefix;
    Kind wanted = Kind::CorePatch;  // what the flow installs
  };
  for (const Case& c : std::vector<Case>{
           {"a field changed after signing", changed, "invalid client OTA Ed25519 signature: "},
           {"signed by the manifest's announced key", by_announced, "invalid client OTA Ed25519 signature: "},
           {"expired", expired, "OTA artifact manifest expired or not yet valid"},
           {"a core patch taken as an installer", good, "OTA artifact kind must be full_installer",
            Kind::FullInstaller},
           {"a core patch taken as a UI bundle", good, "OTA artifact kind must be ui_bundle", Kind::UiBundle},
       }) {
    SCOPED_TRACE(c.name);
    const auto r = ota::verify_ota_artifact(c.record, c.wanted, authority.pubkey_hex(), now_ms());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
  }
}

}  // namespace
