// Arbitrary bytes as a hot UI bundle archive, read both as gzip and as a
// plain tar into a fresh folder: no crash, nothing written outside it, no
// link inside it, at most 2,048 files and 48 MiB of file bytes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "app/ota_updater/ui_archive.hpp"
#include "support/fuzz_target.hpp"
#include "support/run_folder.hpp"

namespace fuzz_hot_ui_tar {

namespace fs = std::filesystem;
namespace ota = wevi_zivara_app_lib::ota_updater;

const fs::path& root() {
  static const wevi_fuzz::RunFolder dir("fuzz_hot_ui_tar");
  return dir.path();
}

void check(const fs::path& out, const std::expected<std::size_t, std::string>& got) {
  // Only the destination folder is ever made in the root.
  for (const auto& e : fs::directory_iterator(root()))
    if (e.path() != out) std::abort();
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  std::error_code ec;
  if (fs::exists(out))
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (e.is_symlink()) std::abort();
      if (e.is_regular_file()) {
        ++files;
        bytes += e.file_size(ec);
      }
    }
  if (files > 2048 || bytes > (48u << 20)) std::abort();
  if (got && (*got == 0 || *got > 2048 || files > *got)) std::abort();
  fs::remove_all(out, ec);
}

WEVI_FUZZ_TARGET(fuzz_hot_ui_tar)(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const fs::path out = root() / "out";
  check(out, ota::extract_safe_ui_tar_gz_bytes(bytes, out));
  check(out, ota::extract_safe_ui_tar_bytes(bytes, out));
  return 0;
}

}  // namespace fuzz_hot_ui_tar
