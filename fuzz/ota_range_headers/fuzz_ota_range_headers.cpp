// The first line as a Content-Range value, the other lines as Accept-Ranges values: a total
// is exactly the decimal after the last "/", never 0; byte ranges are supported only when
// some visible value lists "bytes", never after a leading "none", always after a trailing
// "bytes" unless a "none" was listed.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/ota_updater/download.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_ota_range_headers {

namespace ota = wevi_zivara_app_lib::ota_updater;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

WEVI_FUZZ_TARGET(fuzz_ota_range_headers)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view range = text.substr(0, nl);
  if (const auto total = ota::parse_content_range_total_len(range)) {
    if (*total == 0) std::abort();
    const std::string digits = std::to_string(*total);
    const std::string_view after = range.substr(range.rfind('/') + 1);
    if (after.find(digits) == std::string_view::npos) std::abort();
  }
  ota::HttpHeaderList headers;
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    headers.emplace_back("Accept-Ranges", std::string(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const bool supported = ota::response_supports_byte_ranges(headers);
  if (supported) {
    bool listed = false;
    for (const auto& [n, v] : headers) listed = listed || lower(v).find("bytes") != std::string::npos;
    if (!listed) std::abort();
  }
  auto led = headers;
  led.insert(led.begin(), {"accept-ranges", "none"});
  if (ota::response_supports_byte_ranges(led)) std::abort();
  auto trailed = headers;
  trailed.emplace_back("ACCEPT-RANGES", "Bytes");
  bool none_listed = false;
  for (const auto& [n, v] : headers) none_listed = none_listed || lower(v).find("none") != std::string::npos;
  if (!none_listed && !ota::response_supports_byte_ranges(trailed)) std::abort();
  return 0;
}

}  // namespace fuzz_ota_range_headers
