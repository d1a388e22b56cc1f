#include "app/ota_updater/core_patch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "app/ota_updater/file_util.hpp"
#include "app/ota_updater/isal_lib.hpp"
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

// What decompression gave: the byte count, or the failure and whether it was
// the size cap.
struct Unpacked {
  std::uint64_t bytes = 0;
  std::optional<std::string> error;
  bool too_large = false;
  bool flush_failed = false;
};

std::string inflate_error_text(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK:
      return "invalid deflate block";
    case ISAL_INVALID_SYMBOL:
      return "invalid deflate symbol";
    case ISAL_INVALID_LOOKBACK:
      return "invalid back-reference distance";
    case ISAL_INVALID_WRAPPER:
      return "invalid gzip header";
    case ISAL_UNSUPPORTED_METHOD:
      return "unsupported compression method";
    case ISAL_INCORRECT_CHECKSUM:
      return "gzip checksum mismatch";
    case ISAL_NEED_DICT:
      return "stream needs a preset dictionary";
    default:
      return fmt::format("corrupt gzip stream ({})", rc);
  }
}

// Decompresses the gzip stream of `in` into `out` through 256 KiB buffers,
// at most kCorePatchMaxBytes of output (ISA-L's inflater: twice zlib's speed
// on machine code). A stream that ends early, fails its checksum or is
// followed by more bytes is refused.
Unpacked unpack(int in, int out) {
  Unpacked r;
  const IsalLib* isal = IsalLib::get();
  if (!isal) {
    r.error = IsalLib::load_error();
    return r;
  }
  auto state = std::make_unique<inflate_state>();
  isal->inflate_init(state.get());
  state->crc_flag = ISAL_GZIP;  // header parsed, CRC-32 and length checked
  std::vector<std::uint8_t> input(kPatchBufferBytes);
  std::vector<std::uint8_t> output(kPatchBufferBytes);
  std::size_t pending = 0;  // bytes of `output` not yet written
  const auto finished = [&] { return state->block_state == ISAL_BLOCK_FINISH; };
  const auto flush = [&]() -> bool {
    if (auto w = detail::write_all(out, std::span<const std::uint8_t>(output.data(), pending)); !w) {
      r.error = w.error();
      return false;
    }
    pending = 0;
    return true;
  };
  // Inflates until the input is used up, the stream ends or it fails.
  const auto inflate_some = [&]() -> bool {
    for (;;) {
      state->next_out = output.data() + pending;
      state->avail_out = static_cast<std::uint32_t>(output.size() - pending);
      const int rc = isal->inflate(state.get());
      if (rc < 0 || rc == ISAL_NEED_DICT) {
        r.error = inflate_error_text(rc);
        return false;
      }
      const std::size_t produced = output.size() - pending - state->avail_out;
      if (r.bytes + produced > kCorePatchMaxBytes) {
        r.too_large = true;
        return false;
      }
      r.bytes += produced;
      pending += produced;
      if (pending == output.size() && !flush()) return false;
      if (finished()) {
        if (state->avail_in > 0) {
          r.error = "unexpected bytes after the gzip stream";
          return false;
        }
        return true;
      }
      // Input used up and the output not full: more input is needed.
      if (state->avail_in == 0 && pending < output.size()) return true;
    }
  };
  for (;;) {
    const ssize_t n = ::read(in, input.data(), input.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = system_error_text(errno);
      return r;
    }
    if (n == 0) break;
    if (finished()) {
      r.error = "unexpected bytes after the gzip stream";
      return r;
    }
    state->next_in = input.data();
    state->avail_in = static_cast<std::uint32_t>(n);
    if (!inflate_some()) return r;
  }
  // The last bytes of output the inflater still holds.
  if (!finished()) {
    state->avail_in = 0;
    if (!inflate_some()) return r;
  }
  if (!finished()) {
    r.error = "gzip stream ended early (no valid trailer)";
    return r;
  }
  if (!flush()) r.flush_failed = true;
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
