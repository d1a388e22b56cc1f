// The output filters over arbitrary bytes: text without the CLIXML marker comes back
// unchanged, valid UTF-8 stays valid, and stripped terminal text holds no escape or
// control character other than tab and line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"
#include "zivara/pty/filters.hpp"

namespace fuzz_pty_filters {

WEVI_FUZZ_TARGET(fuzz_pty_filters)(const std::uint8_t* data, std::size_t size) {
  using namespace wevi_zivara::pty;
  namespace unicode = wevi_proto::unicode;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string clean = strip_powershell_clixml(text);
  if (text.find("#< CLIXML") == std::string_view::npos && clean != text) std::abort();
  if (unicode::is_valid_utf8(text) && !unicode::is_valid_utf8(clean)) std::abort();

  const std::string plain = strip_ansi_for_incremental(text);
  if (!unicode::is_valid_utf8(plain)) std::abort();
  for (char c : plain) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) std::abort();
  }
  if (plain.find("\xc2\x9b") != std::string::npos) std::abort();

  const std::string decoded = decode_pipe_bytes_smart(text);
  if (!unicode::is_valid_utf8(decoded) || (unicode::is_valid_utf8(text) && decoded != text)) std::abort();
  return 0;
}

}  // namespace fuzz_pty_filters
