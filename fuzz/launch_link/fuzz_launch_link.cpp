// The launch-link parser on arbitrary text: a link it accepts is written
// back by to_scheme_url into a link that parses to the same value, and
// percent-decoding always gives valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/unicode/utf8.hpp"
#include "proto/url/launch_uri.hpp"
#include "proto/url/percent.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_launch_link {

using wevi_proto::url::ZivaraAppLaunchUri;

WEVI_FUZZ_TARGET(fuzz_launch_link)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!wevi_proto::unicode::is_valid_utf8(wevi_proto::url::percent_decode(text))) std::abort();
  if (wevi_proto::url::percent_decode(wevi_proto::url::percent_encode(text)) !=
      wevi_proto::unicode::from_utf8_lossy(text))
    std::abort();
  for (std::string_view web_host : {std::string_view{}, std::string_view{"go.example"}}) {
    const auto link = ZivaraAppLaunchUri::parse(text, web_host);
    if (!link) continue;
    if (ZivaraAppLaunchUri::parse(link->to_scheme_url()) != link) std::abort();
  }
  return 0;
}

}  // namespace fuzz_launch_link
