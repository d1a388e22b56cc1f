#include "app/ota_updater/core_patch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "app/ota_updater/file_util.hpp"
#include "proto/crash/hooks.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/rt/unique_fd.hpp"
#include "zivara/vault/os.hpp"

extern char** environ;

namespace wevi_zivara_app_lib::ota_updater {

namespace fs = std::filesystem;
using detail::remove_quietly;
using wevi_zivara::rt::UniqueFd;
using wevi_zivara::vault::system_error_text;

namespace {

constexpr std::size_t kPatchBufferBytes = 256 * 1024;

std::optional<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

struct Inflater {
  z_stream z{};
  bool ready = false;
  Inflater() { ready = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK; }  // gzip only
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
};

// What decompression gave: the byte count, or the failure and whether it was
// the size cap.
struct Unpacked {
  std::uint64_t bytes = 0;
  std::optional<std::string> error;
  bool too_large = false;
  bool flush_failed = false;
};

// Decompresses the gzip stream of `in` into `out` through 256 KiB buffers,
// at most kCorePatchMaxBytes of output. A stream that ends early, has a bad
// trailer or is followed by more bytes is refused.
Unpacked unpack(int in, int out) {
  Unpacked r;
  Inflater inf;
  if (!inf.ready) {
    r.error = "zlib could not be initialised";
    return r;
  }
  std::vector<std::uint8_t> input(kPatchBufferBytes);
  std::vector<std::uint8_t> output(kPatchBufferBytes);
  std::size_t pending = 0;  // bytes of `output` not yet written
  bool ended = false;
  for (;;) {
    const ssize_t n = ::read(in, input.data(), input.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = system_error_text(errno);
      return r;
    }
    if (n == 0) break;
    if (ended) {
      r.error = "unexpected bytes after the gzip stream";
      return r;
    }
    inf.z.next_in = input.data();
    inf.z.avail_in = static_cast<uInt>(n);
    while (inf.z.avail_in > 0) {
      if (ended) {
        r.error = "unexpected bytes after the gzip stream";
        return r;
      }
      inf.z.next_out = output.data() + pending;
      inf.z.avail_out = static_cast<uInt>(output.size() - pending);
      const int rc = inflate(&inf.z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        r.error = inf.z.msg ? inf.z.msg : fmt::format("corrupt gzip stream ({})", rc);
        return r;
      }
      const std::size_t produced = output.size() - pending - inf.z.avail_out;
      if (r.bytes + produced > kCorePatchMaxBytes) {
        r.too_large = true;
        return r;
      }
      r.bytes += produced;
      pending += produced;
      if (pending == output.size()) {
        if (auto w = detail::write_all(out, std::span<const std::uint8_t>(output.data(), pending)); !w) {
          r.error = w.error();
          return r;
        }
        pending = 0;
      }
      if (rc == Z_STREAM_END) ended = true;
      if (rc == Z_BUF_ERROR && inf.z.avail_in > 0 && pending < output.size()) {
        r.error = "corrupt gzip stream";
        return r;
      }
    }
  }
  if (!ended) {
    r.error = "gzip stream ended early (no valid trailer)";
    return r;
  }
  if (auto w = detail::write_all(out, std::span<const std::uint8_t>(output.data(), pending)); !w) {
    r.error = w.error();
    r.flush_failed = true;
  }
  return r;
}

}  // namespace

std::optional<fs::path> core_patch_target() {
  if (const char* appimage = std::getenv("APPIMAGE")) {
    const std::string_view v(appimage);
    std::error_code ec;
    if (!v.empty() && wevi_proto::unicode::is_valid_utf8(v) && fs::is_regular_file(fs::path(v), ec)) return fs::path(v);
  }
  return running_executable();
}

void start_relaunched_program(const fs::path& program) {
  const std::string path = program.native();
  std::string flag(kOtaRelaunchFlag);
  char* argv[] = {const_cast<char*>(path.c_str()), flag.data(), nullptr};
  pid_t pid = 0;
  (void)::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
}

std::expected<void, std::string> apply_linux_core_patch_in_place(const OtaAppHandle* app, const fs::path& data_dir,
                                                                 const fs::path& patch, std::string_view version,
                                                                 const CorePatchOptions& options) {
  const auto target = options.target ? options.target : core_patch_target();
  if (!target) return std::unexpected(std::string("无法定位当前 Linux 可执行文件"));
  if (!target->has_filename() || !target->has_parent_path())
    return std::unexpected(std::string("无法解析可执行文件所在目录"));
  const fs::path stage =
      target->parent_path() / (std::string(kStagePrefix) + wevi_zivara::vault::random_uuid_hyphenated());

  UniqueFd in(::open(patch.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(fmt::format("读取 Linux 核心补丁失败: {}", system_error_text(errno)));
  UniqueFd out(::open(stage.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out)
    return std::unexpected(fmt::format("当前安装目录无写入权限（如通过 root .deb 安装），请使用完整 .deb 包升级: {}",
                                       system_error_text(errno)));
  const Unpacked unpacked = unpack(in.get(), out.get());
  in.reset();
  const auto fail = [&](std::string text) -> std::expected<void, std::string> {
    out.reset();
    remove_quietly(stage);
    return std::unexpected(std::move(text));
  };
  if (unpacked.too_large) return fail(std::string(kPatchTooLarge));
  if (unpacked.error) {
    if (unpacked.flush_failed) return fail(fmt::format("刷新 Linux 核心补丁文件失败: {}", *unpacked.error));
    return fail(fmt::format("解压 Linux 核心补丁失败: {}", *unpacked.error));
  }
  if (unpacked.bytes < kCorePatchMinBytes) return fail(std::string("Linux 核心补丁体积异常过小"));
  // Durable before it can replace the target: a crash after the rename finds the whole new file.
  if (::fsync(out.get()) != 0) return fail(fmt::format("刷新 Linux 核心补丁文件失败: {}", system_error_text(errno)));
  if (::close(out.release()) != 0 && errno != EINTR)
    return fail(fmt::format("刷新 Linux 核心补丁文件失败: {}", system_error_text(errno)));

  UniqueFd check(::open(stage.c_str(), O_RDONLY | O_CLOEXEC));
  if (!check) return std::unexpected(fmt::format("校验 Linux 暂存文件失败: {}", system_error_text(errno)));
  std::array<std::uint8_t, 4> magic{};
  const bool elf = ::pread(check.get(), magic.data(), magic.size(), 0) == 4 && magic[0] == 0x7F && magic[1] == 'E' &&
                   magic[2] == 'L' && magic[3] == 'F';
  if (!elf) {
    check.reset();
    remove_quietly(stage);
    return std::unexpected(std::string("Linux 核心补丁 ELF 文件头校验失败"));
  }
  (void)::fchmod(check.get(), 0755);
  if (::fsync(check.get()) != 0) {
    const int err = errno;
    check.reset();
    remove_quietly(stage);
    return std::unexpected(fmt::format("刷新 Linux 核心补丁文件失败: {}", system_error_text(err)));
  }
  check.reset();

  if (::rename(stage.c_str(), target->c_str()) != 0) {
    const int err = errno;
    remove_quietly(stage);
    return std::unexpected(fmt::format("原子替换 Linux 二进制失败: {}", system_error_text(err)));
  }
  // The rename itself made durable; it already happened, so a failure here changes nothing.
  if (UniqueFd dir(::open(target->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    (void)::fsync(dir.get());

  remove_quietly(patch);
  emit_app_update_progress(app, kStageDone, version, 100, 100, 0, kDetailDoneCorePatch);
  if (app && app->allow_exit) app->allow_exit();
  wevi_proto::crash::mark_clean_process_exit(data_dir);
  if (options.start_program)
    options.start_program(*target);
  else
    start_relaunched_program(*target);
  if (app && app->request_exit) app->request_exit(0);
  return {};
}

}  // namespace wevi_zivara_app_lib::ota_updater
