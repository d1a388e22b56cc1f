// The Linux core patch on files the test makes: which target, the size and
// ELF checks, gzip faults, the size cap, and a successful apply's effects.
#include <fcntl.h>
#include <sys/stat.h>

#include "app/ota_updater/core_patch.hpp"
#include "ota_test.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"

namespace {

namespace ota = wevi_zivara_app_lib::ota_updater;
namespace fs = std::filesystem;
using namespace wevi_test::ota;

// An "executable": the ELF magic, then `n - 4` bytes.
Bytes elf(std::size_t n, std::uint32_t seed = 1) {
  Bytes b = random_bytes(n, seed);
  const std::uint8_t magic[] = {0x7F, 'E', 'L', 'F'};
  std::copy(std::begin(magic), std::end(magic), b.begin());
  return b;
}

class CorePatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install);
    write_file(target, old_bytes);
    fs::permissions(target, fs::perms(0700));
    app.emit = [this](std::string_view, const std::string& payload) { events.push_back(payload); };
    app.allow_exit = [this] { allowed = true; };
    app.request_exit = [this](int code) { exit_code = code; };
    options.target = target;
    options.start_program = [this](const fs::path& p) { started.push_back(p); };
  }

  std::expected<void, std::string> apply(const Bytes& patch_bytes) {
    write_file(patch, patch_bytes);
    return ota::apply_linux_core_patch_in_place(&app, dir / "data", patch, "0.1.9", options);
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install))
      if (e.path() != target) out.push_back(e.path().filename().string());
    return out;
  }

  wevi_test::TempDir dir;
  fs::path install = dir / "opt";
  fs::path target = install / "wevi-remote";
  fs::path patch = dir / "core.bin.gz";
  Bytes old_bytes = elf(70'000, 99);
  ota::OtaAppHandle app;
  ota::CorePatchOptions options;
  std::vector<std::string> events;
  std::vector<fs::path> started;
  bool allowed = false;
  std::optional<int> exit_code;
};

TEST_F(CorePatchTest, RefusedPatchesLeaveTheTargetAndNoStagingFile) {
  Bytes trailing = gzip(elf(70'000));
  trailing.push_back(0);
  Bytes truncated = gzip(elf(70'000));
  truncated.resize(truncated.size() - 4);  // no valid trailer
  Bytes bad_crc = gzip(elf(70'000));
  bad_crc[bad_crc.size() - 5] ^= 1;
  struct Case {
    const char* name;
    Bytes patch;
    std::string error;
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"65,535 bytes are too few", gzip(elf(65'535)), "Linux 核心补丁体积异常过小", false},
      {"not an ELF file", gzip(random_bytes(70'000)), "Linux 核心补丁 ELF 文件头校验失败", false},
      {"not gzip", elf(70'000), "解压 Linux 核心补丁失败: ", true},
      {"bytes after the gzip stream", trailing, "解压 Linux 核心补丁失败: unexpected bytes after the gzip stream",
       false},
      {"no valid trailer", truncated, "解压 Linux 核心补丁失败: ", true},
      {"a wrong checksum", bad_crc, "解压 Linux 核心补丁失败: ", true},
      {"more than 128 MiB", gzip(Bytes((128u << 20) + 1, 0x7F), 1), std::string(ota::kPatchTooLarge), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = apply(c.patch);
    ASSERT_FALSE(r.has_value());
    if (c.prefix)
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_file(target), old_bytes);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(fs::exists(patch));
  }
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(allowed);
  EXPECT_FALSE(exit_code.has_value());
}

TEST_F(CorePatchTest, MissingPatchOrFolderFailBeforeAnyChange) {
  EXPECT_TRUE(ota::apply_linux_core_patch_in_place(&app, dir / "data", dir / "none.gz", "0.1.9", options)
                  .error()
                  .starts_with("读取 Linux 核心补丁失败: No such file or directory"));
  options.target = dir / "gone" / "wevi-remote";
  EXPECT_TRUE(apply(gzip(elf(70'000)))
                  .error()
                  .starts_with("当前安装目录无写入权限（如通过 root .deb 安装），请使用完整 .deb 包升级: "));
  EXPECT_EQ(read_file(target), old_bytes);
}

TEST_F(CorePatchTest, AppliedPatchReplacesTheTargetAndRestarts) {
  const Bytes fresh = elf(65'536, 5);  // the smallest that passes
  ASSERT_TRUE(apply(gzip(fresh)).has_value());
  EXPECT_EQ(read_file(target), fresh);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(patch));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"stage":"done","version":"0.1.9","downloaded_bytes":100,"total_bytes":100,"percent":100,)"
                        R"("speed_bps":0,"detail":"更新完成，正在自动重启..."})"}));
  EXPECT_TRUE(allowed);
  EXPECT_EQ(started, std::vector<fs::path>{target});
  EXPECT_EQ(exit_code, 0);
}

TEST_F(CorePatchTest, TheTargetIsTheAppImageWhenItNamesAFile) {
  wevi_test::ScopedEnv env;
  env.set("APPIMAGE", target.string());
  EXPECT_EQ(ota::core_patch_target(), target);
  env.set("APPIMAGE", (dir / "missing.AppImage").string());
  std::error_code ec;
  EXPECT_EQ(ota::core_patch_target(), fs::read_symlink("/proc/self/exe", ec));
  env.set("APPIMAGE", install.string());  // a folder is not a file
  EXPECT_EQ(ota::core_patch_target(), fs::read_symlink("/proc/self/exe", ec));
  env.unset("APPIMAGE");
  EXPECT_EQ(ota::core_patch_target(), fs::read_symlink("/proc/self/exe", ec));
}

}  // namespace
