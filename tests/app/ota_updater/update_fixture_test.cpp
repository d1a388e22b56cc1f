// The whole update chain of a core patch in its own process (the update fixture): the
// record verified with the test's key, the patch served by the test cloud, downloaded,
// applied over a copy of a real program and that copy started again (its window with the
// window library the new file carries); killed half-way;
// and on a full disk.
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "app/ota_updater/core_patch.hpp"
#include "ota_test.hpp"
#include "proto/json/record.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/line_program.hpp"
#include "support/processes.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "support/xvfb.hpp"

namespace {

namespace ota = wevi_zivara_app_lib::ota_updater;
namespace fs = std::filesystem;
using namespace wevi_test::ota;
using wevi_test::CloudFixture;
using wevi_test::TempDir;

constexpr std::size_t kTag = 1 << 20;

std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    const auto end = out.find('\n', at);
    auto j = nlohmann::json::parse(out.substr(at, end - at), nullptr, false);
    if (!j.is_discarded()) lines.push_back(std::move(j));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

std::vector<std::string> stages_of(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    const std::string s = l.contains("stage") ? l["stage"].get<std::string>() : "event:" + l.value("event", "");
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UpdateFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.started());
    ASSERT_TRUE(wevi_test::become_child_subreaper());
    env.unset("http_proxy");
    fs::create_directories(app_dir);
  }

  // Serves `patch` and writes its signed record; the record's path.
  fs::path publish(const Bytes& patch, std::uint64_t announced = 0) {
    const fs::path source = dir / "served.gz";
    write_file(source, patch);
    EXPECT_TRUE(cloud.script({{"cmd", "file"}, {"path", "/files/core.gz"}, {"source", source.string()}}));
    auto record = authority.artifact(cloud.base_url() + "/files/core.gz", patch);
    if (announced)
      record = authority.sign([&] {
        auto r = record;
        r.file_size_bytes = announced;
        return r;
      }());
    const fs::path path = dir / "record.json";
    std::ofstream(path) << wevi_proto::json::write_text(record);
    return path;
  }

  std::vector<std::string> fixture(const fs::path& record, const fs::path& data) const {
    return {UPDATE_FIXTURE_PATH, record.string(), authority.pubkey_hex(), data.string()};
  }

  // Processes started by the chain: our children (as subreaper) whose program is `exe`.
  std::vector<pid_t> started_from(const fs::path& exe) const {
    std::vector<pid_t> out;
    for (const pid_t p : wevi_test::child_pids()) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == exe) out.push_back(p);
    }
    return out;
  }

  wevi_test::ScopedEnv env;
  CloudFixture cloud;
  TempDir dir;
  Authority authority;
  fs::path app_dir = dir / "app";
  fs::path data_dir = dir / "data";
};

TEST_F(UpdateFixtureTest, ARealProgramIsReplacedAndStartedAgain) {
  // The program itself, stripped as an update ships it, unless even so it is too large to be
  // a core patch (the sanitizer build's is over 300 MiB): then the fixture, a real program
  // of this build too.
  const fs::path copy = app_dir / "wevi-remote";
  const auto stripped = wevi_test::run_program({"strip", "-o", copy.string(), WEVI_REMOTE_PATH}, "");
  std::error_code ec;
  const bool real = stripped.status == 0 && fs::file_size(copy, ec) + kTag <= ota::kCorePatchMaxBytes;
  if (!real) {
    fs::remove(copy, ec);
    fs::copy_file(UPDATE_FIXTURE_PATH, copy);
  }
  std::printf("the program updated: %s\n", real ? "wevi-remote, stripped" : "the update fixture");
  std::unique_ptr<wevi_test::Xvfb> xvfb;
  if (real) {
    xvfb = wevi_test::Xvfb::start();
    ASSERT_TRUE(xvfb);
    env.set("DISPLAY", xvfb->display());
    env.set("HOME", (dir / "home").string());
    env.set("XDG_DATA_HOME", (dir / "home" / "share").string());
    env.set("XDG_CONFIG_HOME", (dir / "home" / "config").string());
    env.set("XDG_CACHE_HOME", (dir / "home" / "cache").string());
  }
  fs::permissions(copy, fs::perms(0700));
  Bytes fresh = read_file(copy);
  const Bytes tag = random_bytes(kTag, 21);
  fresh.insert(fresh.end(), tag.begin(), tag.end());
  const fs::path record = publish(gzip(fresh));
  env.set("APPIMAGE", copy.string());

  const std::set<pid_t> before = wevi_test::child_pids();
  const auto run = wevi_test::run_program(fixture(record, data_dir), "");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto lines = json_lines(run.out);
  EXPECT_EQ(stages_of(lines), (std::vector<std::string>{"downloading", "verifying", "applying", "done", "event:exit"}));
  for (const auto& l : lines)
    if (l.value("stage", "") == "done") {
      EXPECT_EQ(l["detail"], ota::kDetailDoneCorePatch);
      EXPECT_EQ(l["percent"], 100);
    }
  EXPECT_TRUE(read_file(copy) == fresh);
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(names_in(data_dir / "updates").empty());
  EXPECT_EQ(names_in(app_dir), std::vector<std::string>{"wevi-remote"});

  // The new program runs from the copy, told that it was relaunched by an update.
  const std::vector<std::string> relaunched = {copy.string(), "--ota-relaunch"};
  std::optional<pid_t> pid;
  const bool found = wevi_test::wait_until([&] {
    for (const pid_t p : started_from(copy))
      if (const auto e = wevi_test::read_process(p); e && e->argv == relaunched) pid = p;
    return pid.has_value();
  });
  // Everything the copy started (the application brings its crash watchdog along) ends here.
  const auto end_all = [&] {
    for (int round = 0; round < 2; ++round) {
      for (const pid_t p : started_from(copy)) ::kill(p, round == 0 ? SIGTERM : SIGKILL);
      if (wevi_test::reap_new_children(before, std::chrono::seconds(20))) return;
    }
  };
  if (!found) end_all();
  ASSERT_TRUE(found);
  // Its window starts with the window library the new file carries: the file is all an update needs.
  if (real) {
    const fs::path maps = "/proc/" + std::to_string(*pid) + "/maps";
    EXPECT_TRUE(wevi_test::wait_until([&] {
      return wevi_test::file_text(maps).find("/memfd:libwevi-remote-gui.so") != std::string::npos;
    })) << "no window library in the relaunched program";
  }
  end_all();
}

TEST_F(UpdateFixtureTest, ARecordThatFailsVerificationIsNeverDownloaded) {
  const Bytes patch = gzip(random_bytes(70'000));
  const fs::path record = publish(patch);
  auto changed = wevi_proto::json::read_text<wevi_proto::cloud::SignedClientOtaArtifact>(wevi_test::file_text(record));
  ASSERT_TRUE(changed.has_value());
  changed->version = "9.9.9";
  std::ofstream(record) << wevi_proto::json::write_text(*changed);
  const auto run = wevi_test::run_program(fixture(record, data_dir), "");
  EXPECT_EQ(run.status, 1);
  const auto lines = json_lines(run.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["stage"], "error");
  EXPECT_TRUE(lines[0]["detail"].get<std::string>().starts_with("invalid client OTA Ed25519 signature: "));
  cloud.sync();
  EXPECT_TRUE(cloud.requests_for("/files/core.gz").empty());
}

TEST_F(UpdateFixtureTest, AKillDuringStagingLeavesTheOldProgram) {
  // The real program, copied; the patch is a large program (its first 100 MiB and a tag),
  // so that staging takes long enough to be interrupted at many points.
  const fs::path copy = app_dir / "wevi-remote";
  fs::copy_file(WEVI_REMOTE_PATH, copy);
  fs::permissions(copy, fs::perms(0755));
  const auto old_digest = ota::compute_file_sha256_streaming(copy);
  ASSERT_TRUE(old_digest.has_value());
  Bytes fresh = read_file(copy);
  fresh.resize(std::min<std::size_t>(fresh.size(), 100u << 20));
  const Bytes tag = random_bytes(kTag, 22);
  fresh.insert(fresh.end(), tag.begin(), tag.end());
  const fs::path record = publish(gzip(fresh));
  const std::string new_digest = sha256_hex(fresh);
  fresh.clear();
  env.set("APPIMAGE", copy.string());

  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // Each run is killed once the staging file holds at least this much.
    const std::uintmax_t kill_at = 1 + static_cast<std::uintmax_t>(run) * (4u << 20);
    wevi_test::LineProgram p(fixture(record, data_dir));
    ASSERT_TRUE(p.started());
    bool grew = false;
    ASSERT_TRUE(wevi_test::wait_until([&] {
      for (const auto& name : names_in(app_dir)) {
        if (!name.starts_with(ota::kStagePrefix)) continue;
        std::error_code ec;
        const auto size = fs::file_size(app_dir / name, ec);
        if (!ec && size >= kill_at) grew = true;
      }
      return grew;
    }));
    p.kill_now();
    ASSERT_TRUE(grew);
    const auto digest = ota::compute_file_sha256_streaming(copy);
    ASSERT_TRUE(digest.has_value());
    ASSERT_EQ(digest->first, old_digest->first) << "the kill came after the rename";
    EXPECT_TRUE(started_from(copy).empty());
    // The old program still runs, and its start sweeps the staging file away.
    env.unset("APPIMAGE");
    const auto version = wevi_test::run_program({copy.string(), "--version"}, "");
    env.set("APPIMAGE", copy.string());
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(names_in(app_dir), std::vector<std::string>{"wevi-remote"});
  }
  EXPECT_NE(new_digest, old_digest->first);
}

// A 4 MiB file system for the data directory and the program's folder, in a mount
// namespace of its own; the fixture runs inside and a listing is printed after it.
class FullDiskTest : public UpdateFixtureTest {
 protected:
  // The fixture's output, then "rc=<status>", then the names left in the two folders.
  std::string run_on_small_disk(const fs::path& record, const Bytes& old_program) {
    const fs::path mnt = dir / "small";
    fs::create_directories(mnt);
    write_file(dir / "old-program", old_program);
    std::string cmd = fmt::format(
        "mount -t tmpfs -o size=4m tmpfs '{0}' || exit 90; mkdir -p '{0}/app' '{0}/data/updates'; "
        "cp '{1}' '{0}/app/wevi-remote'; APPIMAGE='{0}/app/wevi-remote' '{2}' '{3}' '{4}' '{0}/data'; "
        "echo rc=$?; echo updates: $(ls -A '{0}/data/updates'); echo app: $(ls -A '{0}/app'); "
        "cmp -s '{1}' '{0}/app/wevi-remote' && echo program: old",
        mnt.string(), (dir / "old-program").string(), UPDATE_FIXTURE_PATH, record.string(), authority.pubkey_hex());
    const auto r = wevi_test::run_program({"unshare", "-m", "sh", "-c", cmd}, "");
    return r.out;
  }
};

TEST_F(FullDiskTest, ADownloadLargerThanTheDiskFailsAndLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const Bytes patch = random_bytes(6u << 20, 31);
  const std::string out = run_on_small_disk(publish(patch), random_bytes(1000));
  if (out.find("rc=90") != std::string::npos) GTEST_SKIP() << "no private mount namespace here";
  const auto lines = json_lines(out.substr(0, out.find("rc=")));
  ASSERT_FALSE(lines.empty()) << out;
  EXPECT_EQ(lines.back()["stage"], "error");
  EXPECT_EQ(lines.back()["detail"], "写入更新包失败: No space left on device (os error 28)") << out;
  EXPECT_NE(out.find("rc=1\nupdates:\napp: wevi-remote\nprogram: old"), std::string::npos) << out;
}

TEST_F(FullDiskTest, APatchLargerThanTheDiskFailsWithTheTargetIntact) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  Bytes program(5u << 20, 0);
  program[0] = 0x7F, program[1] = 'E', program[2] = 'L', program[3] = 'F';
  const std::string out = run_on_small_disk(publish(gzip(program)), random_bytes(70'000, 4));
  if (out.find("rc=90") != std::string::npos) GTEST_SKIP() << "no private mount namespace here";
  const auto lines = json_lines(out.substr(0, out.find("rc=")));
  ASSERT_FALSE(lines.empty()) << out;
  EXPECT_EQ(lines.back()["stage"], "error");
  EXPECT_EQ(lines.back()["detail"], "解压 Linux 核心补丁失败: No space left on device (os error 28)") << out;
  // The downloaded patch stays for a later try; the staging file is gone.
  EXPECT_NE(out.find("rc=1\nupdates: core-0.1.9.0001.bin.gz\napp: wevi-remote\nprogram: old"), std::string::npos)
      << out;
}

}  // namespace
