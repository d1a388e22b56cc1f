// The "weviota" scheme: files of the installed hot UI bundles, as the web
// view loads them from the boot descriptor's base address
// ("weviota://localhost/v<version>/<path inside the bundle>").
//
// Only the URI's path counts (its query and fragment are dropped, the host
// is not looked at, nothing is percent-decoded). The version segment must
// begin with a lower-case "v", be at least 4 bytes and hold no ".."; the
// inner path must pass the safe relative path test; the file is opened
// without following a final link. Any installed version folder is served:
// choosing the bundle is the boot descriptor's job. No lock is taken; a
// request racing a folder switch may get a 404.
//
// Answers, headers in this order:
//   OPTIONS (any path)  204, Access-Control-Allow-Origin "*",
//                       Access-Control-Allow-Methods "GET, HEAD, OPTIONS",
//                       Access-Control-Allow-Headers "*"; no body
//   refused path        403, Access-Control-Allow-Origin, Content-Type
//                       "text/plain; charset=utf-8"; "forbidden path"
//   file not readable   404, the same headers; "not found"
//   file                200, Content-Type by suffix, Access-Control-Allow-
//                       Origin "*", Cache-Control "public, max-age=31536000,
//                       immutable"; the file's bytes (for HEAD too)
// Runs on the shell's main thread; reads the file whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wevi_zivara_app_lib::ota_updater {

struct WeviotaResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// The content type of a path inside a bundle, by its ASCII lower-cased suffix.
std::string_view hot_ui_content_type(std::string_view path);

WeviotaResponse handle_weviota_uri_request(const std::filesystem::path& data_dir, std::string_view method,
                                           std::string_view uri);

}  // namespace wevi_zivara_app_lib::ota_updater
