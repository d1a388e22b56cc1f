// Both diagnostic scrubbers over arbitrary text: the local form never leaves
// a line break, the upload form keeps every "\n", and valid UTF-8 stays valid.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/diag/scrub.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_diag_scrub {

WEVI_FUZZ_TARGET(fuzz_diag_scrub)(const std::uint8_t* data, std::size_t size) {
  using namespace wevi_proto::diag;
  namespace unicode = wevi_proto::unicode;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string local = scrub_diagnostic_local_text(text);
  if (local.find_first_of("\r\n") != std::string::npos) std::abort();
  const std::string upload = scrub_diagnostic_upload_text(text);
  if (std::count(upload.begin(), upload.end(), '\n') != std::count(text.begin(), text.end(), '\n')) {
    std::abort();
  }
  if (unicode::is_valid_utf8(text) && (!unicode::is_valid_utf8(local) || !unicode::is_valid_utf8(upload))) std::abort();
  return 0;
}

}  // namespace fuzz_diag_scrub
