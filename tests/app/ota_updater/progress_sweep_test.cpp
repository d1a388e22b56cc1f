// The progress event's percentage and JSON text, the header readers, and the
// start-up sweep of update leftovers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/ota_updater/core_patch.hpp"
#include "app/ota_updater/download.hpp"
#include "app/ota_updater/progress.hpp"
#include "ota_test.hpp"
#include "support/temp_files.hpp"

namespace {

namespace ota = wevi_zivara_app_lib::ota_updater;
namespace fs = std::filesystem;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(UpdateProgress, Percentages) {
  struct Case {
    std::string_view stage;
    std::uint64_t done, total;
    std::uint8_t percent;
  };
  for (const Case& c : std::vector<Case>{
           {"downloading", 500, 0, 0},
           {"downloading", 0, 1000, 0},
           {"downloading", 999, 1000, 99},
           {"downloading", 2000, 1000, 100},
           {"downloading", kMax, kMax, 1},  // the product saturates before the division
           {"downloading", kMax, 2, 100},
           {"done", 0, 0, 100},
           {"applying", 0, 0, 100},
           {"verifying", 1, 1000, 100},
           {"error", 0, 0, 0},
           {"Done", 1, 4, 25},
           {"VERIFYING", 0, 0, 0},
       }) {
    SCOPED_TRACE(std::string(c.stage) + " " + std::to_string(c.done) + "/" + std::to_string(c.total));
    EXPECT_EQ(ota::update_progress_percent(c.stage, c.done, c.total), c.percent);
  }
}

TEST(UpdateProgress, EventTextAndHandle) {
  std::vector<std::pair<std::string, std::string>> sent;
  ota::OtaAppHandle app;
  app.emit = [&](std::string_view event, const std::string& payload) { sent.emplace_back(event, payload); };
  ota::emit_app_update_progress(&app, "downloading", "0.1.9", 512, 1024, 2048, ota::kDetailDownloadingCorePatch);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "app-update-progress");
  EXPECT_EQ(sent[0].second,
            R"({"stage":"downloading","version":"0.1.9","downloaded_bytes":512,"total_bytes":1024,"percent":50,)"
            R"("speed_bps":2048,"detail":"正在高速下载核心更新包..."})");
  // Without a handle (or its emission) nothing is sent and nothing fails.
  ota::emit_app_update_progress(nullptr, "done", "0.1.9", 1, 1, 0, "x");
  ota::OtaAppHandle silent;
  ota::emit_app_update_progress(&silent, "done", "0.1.9", 1, 1, 0, "x");
  // A failing emission is dropped.
  ota::OtaAppHandle throwing;
  throwing.emit = [](std::string_view, const std::string&) { throw std::runtime_error("window gone"); };
  ota::emit_app_update_progress(&throwing, "done", "0.1.9", 1, 1, 0, "x");
  // The download callback reports "downloading" with its artifact's detail.
  auto shared = std::make_shared<ota::OtaAppHandle>(app);
  ota::downloading_progress(shared, "0.2.0", ota::kDetailDownloadingUiBundle)(1, 4, 9);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].second.find(R"("stage":"downloading","version":"0.2.0","downloaded_bytes":1,"total_bytes":4,)"
                                R"("percent":25,"speed_bps":9,"detail":"正在高速下载热更新资源包...")"),
            std::string::npos);
}

TEST(DownloadHeaders, ContentRangeTotals) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> cases = {
      {"bytes 0-0/12345", 12345},
      {"  bytes 0-0/ +77 ", 77},
      {"bytes 0-0/*", std::nullopt},
      {"bytes 0-0/", std::nullopt},
      {"bytes 0-0/0", std::nullopt},
      {"bytes 0-0/12a", std::nullopt},
      {"bytes 0-0/-5", std::nullopt},
      {"bytes 0-0", std::nullopt},
      {"a/b/42", 42},
      {"bytes 0-0/18446744073709551615", kMax},
      {"bytes 0-0/18446744073709551616", std::nullopt},
  };
  for (const auto& [text, total] : cases) EXPECT_EQ(ota::parse_content_range_total_len(text), total) << text;
}

TEST(DownloadHeaders, ByteRangeSupport) {
  using H = ota::HttpHeaderList;
  const std::vector<std::pair<H, bool>> cases = {
      {{{"Accept-Ranges", "bytes"}}, true},
      {{{"accept-ranges", " BYTES "}}, true},
      {{{"Accept-Ranges", "none"}}, false},
      {{{"Accept-Ranges", "bytes, none"}}, false},
      {{{"Accept-Ranges", "bytes"}, {"Accept-Ranges", "none"}}, false},
      {{{"Accept-Ranges", "none"}, {"Accept-Ranges", "bytes"}}, false},
      {{{"Accept-Ranges", "by\x01tes, none"}, {"Accept-Ranges", "bytes"}}, true},  // the first is skipped
      {{{"Content-Type", "bytes"}}, false},
      {{}, false},
  };
  for (const auto& [headers, want] : cases) EXPECT_EQ(ota::response_supports_byte_ranges(headers), want);
}

TEST(DownloadFiles, TemporaryNamesDigestsAndPositionalWrites) {
  const std::string hex(32, 'a');
  EXPECT_EQ(ota::ota_temporary_path("/u/foo.ext", hex), fs::path("/u/foo.part." + hex));
  EXPECT_EQ(ota::ota_temporary_path("/u/foo.tar.gz", hex), fs::path("/u/foo.tar.part." + hex));
  EXPECT_EQ(ota::ota_temporary_path("/u/foo", hex), fs::path("/u/foo.part." + hex));
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(ota::hex_lower_32(bytes), "000fa0ff");

  wevi_test::TempDir dir;
  const auto data = wevi_test::ota::random_bytes(1'300'000);
  wevi_test::ota::write_file(dir / "f", data);
  const auto hashed = ota::compute_file_sha256_streaming(dir / "f");
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(hashed->first, wevi_test::ota::sha256_hex(data));
  EXPECT_EQ(hashed->second, data.size());
  EXPECT_TRUE(ota::compute_file_sha256_streaming(dir / "missing").error().starts_with("读取更新包文件失败: "));

  // Positional writes land at their offsets, in any order.
  const int fd = ::open((dir / "w").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::uint8_t tail[] = {'c', 'd'};
  const std::uint8_t head[] = {'a', 'b'};
  EXPECT_TRUE(ota::write_slice_at_offset(fd, 2, tail).has_value());
  EXPECT_TRUE(ota::write_slice_at_offset(fd, 0, head).has_value());
  EXPECT_TRUE(ota::write_slice_at_offset(fd, 9, {}).has_value());
  ::close(fd);
  EXPECT_EQ(wevi_test::ota::read_file(dir / "w"), (wevi_test::ota::Bytes{'a', 'b', 'c', 'd'}));
  const int ro = ::open((dir / "w").c_str(), O_RDONLY);
  EXPECT_TRUE(ota::write_slice_at_offset(ro, 0, head).error().starts_with("写入更新包分片失败: Bad file descriptor"));
  ::close(ro);
}

struct Entry {
  std::string name;
  bool folder;
  bool removed;
};

void make(const fs::path& dir, const Entry& e) {
  if (e.folder) {
    fs::create_directories(dir / e.name / "inner");
    wevi_test::ota::write_file(dir / e.name / "inner" / "x", {1});
  } else {
    wevi_test::ota::write_file(dir / e.name, {1});
  }
}

void check(const fs::path& dir, const std::vector<Entry>& entries) {
  for (const auto& e : entries) EXPECT_EQ(!fs::exists(dir / e.name), e.removed) << dir / e.name;
}

TEST(StaleArtifactSweep, ExecutableFolder) {
  wevi_test::TempDir dir;
  const std::vector<Entry> entries = {
      {"wevi-remote-app.old.exe", false, true},
      {"wevi-zivara.staging.exe", false, true},
      {"WEVI-ZIVARA.OLD.EXE", false, false},  // exact names are exact; no pattern covers it
      {"wevi-zivara.old.exe.d", true, false},
      {"wevi-remote.OLD.EXE", false, true},
      {"Wevi-Remote-x.staging", false, true},
      {"wevi-remote-2.staging.exe", true, false},  // only regular files
      {"wevi-remote", false, false},
      {"wevi-remote.bak", false, false},
      {".wevi-remote-stage-1234", false, true},
      {".WEVI-REMOTE-STAGE-1234", false, false},
      {".wevi-remote-stage-dir", true, false},
      {".wevi-remote-ota-stage-9", true, true},
      {".wevi-remote-ota-stage-f", false, false},
      {".Wevi-Zivara-backup.app", true, true},
      {".wevi-zivara-backup.app", true, false},
      {"short.exe", false, false},
  };
  for (const auto& e : entries) make(dir.path(), e);
  fs::create_directories(dir / "wevi-zivara.old.exe");  // a folder with an exact name stays
  // A symbolic link is neither a file nor a folder, and a name that is not UTF-8 is never read.
  fs::create_symlink(dir / "wevi-remote", dir / "wevi-remote-link.old.exe");
  const fs::path not_utf8 = dir / "wevi-remote-\xff.old.exe";
  wevi_test::ota::write_file(not_utf8, {1});
  ota::sweep_stale_ota_artifacts_in_dirs(dir.path(), std::nullopt);
  check(dir.path(), entries);
  EXPECT_TRUE(fs::is_directory(dir / "wevi-zivara.old.exe"));
  EXPECT_TRUE(fs::is_symlink(dir / "wevi-remote-link.old.exe"));
  EXPECT_TRUE(fs::exists(not_utf8));
}

TEST(StaleArtifactSweep, DataDirectory) {
  wevi_test::TempDir dir;
  const fs::path hot = dir / "hot_ui";
  const fs::path updates = dir / "updates";
  fs::create_directories(hot);
  fs::create_directories(updates);
  const std::vector<Entry> hot_entries = {
      {".staging-abc", true, true},    {".staging-", true, true},    {".staging-file", false, false},
      {"state.json.tmp", false, true}, {"state.json", false, false}, {"bundle-1", true, false},
  };
  const std::vector<Entry> update_entries = {
      {"core.part.0123", false, true}, {"CORE.PART.AB", false, true}, {"ui.staging", false, true},
      {"x.STAGING", false, true},      {"a.part.", true, false},      {"core.bin.gz", false, false},
      {".part.", false, false},  // too short
  };
  for (const auto& e : hot_entries) make(hot, e);
  for (const auto& e : update_entries) make(updates, e);
  // The executable folder is not touched by a data-directory sweep.
  wevi_test::ota::write_file(dir / "wevi-remote-app.old.exe", {1});
  ota::sweep_stale_ota_artifacts_in_dirs(std::nullopt, dir.path());
  check(hot, hot_entries);
  check(updates, update_entries);
  EXPECT_TRUE(fs::exists(dir / "wevi-remote-app.old.exe"));
  // Missing folders are no failure.
  ota::sweep_stale_ota_artifacts_in_dirs(dir / "nowhere", dir / "nowhere");
}

}  // namespace
