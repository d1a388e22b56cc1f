#include "app/state/files.hpp"

#include <fmt/format.h>

#include "proto/diag/diag.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib {
namespace {
constexpr std::uintmax_t kMaxStateFileBytes = std::uintmax_t{1} << 20;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxStateFileBytes) return std::nullopt;
  auto text = wevi_zivara::vault::read_whole_text(path);
  if (!text || text->size() != size) return std::nullopt;
  return text;
}

bool write_state_file(const std::filesystem::path& path, std::string_view content) {
  auto r = wevi_zivara::vault::atomic_write_bytes(path, wevi_zivara::vault::as_bytes(content));
  if (r) return true;
  wevi_proto::diag::record_diag(wevi_proto::diag::DiagLevel::Warn, "app.state",
                                fmt::format("could not write {}: {}", path.filename().string(), r.error()));
  return false;
}

}  // namespace wevi_zivara_app_lib
