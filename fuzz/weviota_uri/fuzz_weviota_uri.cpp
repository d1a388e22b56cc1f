// A method and a URI for the weviota scheme (the first byte picks the method,
// the rest is the URI): no crash; a file is served only from a version folder
// under "hot_ui", and a file outside it never is.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/ota_updater/weviota_scheme.hpp"
#include "support/fuzz_target.hpp"
#include "support/run_folder.hpp"

namespace fuzz_weviota_uri {

namespace fs = std::filesystem;
namespace ota = wevi_zivara_app_lib::ota_updater;

constexpr std::string_view kInside = "HOTUI-FILE";

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

const fs::path& data() {
  static const wevi_fuzz::RunFolder dir("fuzz_weviota_uri");
  [[maybe_unused]] static const bool filled = [] {
    const fs::path& d = dir.path();
    write(d / "hot_ui" / "v0.1.8.0070" / "index.html", kInside);
    write(d / "hot_ui" / "v0.1.8.0070" / "assets" / "main.js", kInside);
    write(d / "hot_ui" / "vx.y" / "a.css", kInside);
    write(d / "hot_ui" / "state.json", "SECRET-STATE");
    write(d / "secret.txt", "SECRET-OUTSIDE");
    write(d / "vsecret" / "a.txt", "SECRET-SIBLING");
    return true;
  }();
  return dir.path();
}

WEVI_FUZZ_TARGET(fuzz_weviota_uri)(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "OPTIONS", "PUT", "get", ""};
  const std::string_view method = kMethods[bytes[0] % std::size(kMethods)];
  const std::string_view uri(reinterpret_cast<const char*>(bytes + 1), size - 1);
  const auto r = ota::handle_weviota_uri_request(data(), method, uri);
  const std::string body(r.body.begin(), r.body.end());
  switch (r.status) {
    case 200:
      if (body != kInside) std::abort();
      break;
    case 204:
      if (method != "OPTIONS" || !body.empty()) std::abort();
      break;
    case 403:
      if (body != "forbidden path") std::abort();
      break;
    case 404:
      if (body != "not found") std::abort();
      break;
    default:
      std::abort();
  }
  return 0;
}

}  // namespace fuzz_weviota_uri
