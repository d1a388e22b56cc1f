#include "app/ota_updater/weviota_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/ota_updater/file_util.hpp"
#include "app/ota_updater/hot_ui_store.hpp"
#include "zivara/rt/unique_fd.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara_app_lib::ota_updater {
namespace {

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

WeviotaResponse plain(int status, std::string_view text) {
  return {status,
          {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", std::string(kPlain)}},
          {text.begin(), text.end()}};
}

// The path of an absolute or scheme-relative URI, without query or fragment.
std::string_view uri_path(std::string_view uri) {
  if (const auto cut = uri.find_first_of("?#"); cut != std::string_view::npos) uri = uri.substr(0, cut);
  if (const auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    const auto slash = uri.find('/');
    return slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  if (const auto colon = uri.find(':'); colon != std::string_view::npos && uri.find('/') > colon)
    uri.remove_prefix(colon + 1);
  return uri;
}

// The whole regular file, not through a final link.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  wevi_zivara::rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<std::uint8_t, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
}

}  // namespace

std::string_view hot_ui_content_type(std::string_view path) {
  const std::string lower = wevi_zivara::vault_stores::ascii_lower(path);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".html", "text/html; charset=utf-8"},
  };
  for (const auto& [suffix, type] : kTypes)
    if (std::string_view(lower).ends_with(suffix)) return type;
  return "application/octet-stream";
}

WeviotaResponse handle_weviota_uri_request(const std::filesystem::path& data_dir, std::string_view method,
                                           std::string_view uri) {
  if (method == "OPTIONS")
    return {204,
            {{"Access-Control-Allow-Origin", "*"},
             {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
             {"Access-Control-Allow-Headers", "*"}},
            {}};
  std::string_view path = uri_path(uri);
  while (path.starts_with('/')) path.remove_prefix(1);
  const auto slash = path.find('/');
  const std::string_view version = path.substr(0, slash);
  const std::string_view inner = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  if (!version.starts_with('v') || version.size() < 4 || version.find("..") != std::string_view::npos ||
      !is_safe_rel_path(inner))
    return plain(403, "forbidden path");
  auto body = read_whole(hot_ui_dir(data_dir) / std::string(version) / std::string(inner));
  if (!body) return plain(404, "not found");
  return {200,
          {{"Content-Type", std::string(hot_ui_content_type(inner))},
           {"Access-Control-Allow-Origin", "*"},
           {"Cache-Control", "public, max-age=31536000, immutable"}},
          std::move(*body)};
}

}  // namespace wevi_zivara_app_lib::ota_updater
