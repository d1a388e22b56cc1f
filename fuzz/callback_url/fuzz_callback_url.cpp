// An OAuth callback URL as it comes from the browser: one that is accepted
// names a port from 1024 up and a path starting with "/" free of blanks and
// control characters, taken from the URL's own tail, so the request built
// from it is one request line and its fixed headers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/fuzz_target.hpp"
#include "zivara/tunnel/oauth_bridge.hpp"

namespace fuzz_callback_url {

using namespace wevi_zivara::tunnel;

WEVI_FUZZ_TARGET(fuzz_callback_url)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = parse_callback_url(text);
  if (!r) {
    if (r.error().empty()) std::abort();
    return 0;
  }
  if (r->port < 1024 || r->path.empty() || r->path.front() != '/') std::abort();
  for (unsigned char c : r->path)
    if (c <= 0x20 || c == 0x7f) std::abort();
  if (r->path != "/" && text.find(r->path) == std::string_view::npos) std::abort();
  const std::string request = callback_request_text(*r);
  const std::string line = "GET " + r->path + " HTTP/1.1\r\n";
  if (!request.starts_with(line)) std::abort();
  // After the request line: the three fixed headers and the blank line, nothing else.
  if (std::string_view(request).substr(line.size()) !=
      "Host: localhost:" + std::to_string(r->port) +
          "\r\nConnection: close\r\nUser-Agent: WeviZivara-OAuthBridge/1.0\r\n\r\n")
    std::abort();
  return 0;
}

}  // namespace fuzz_callback_url
