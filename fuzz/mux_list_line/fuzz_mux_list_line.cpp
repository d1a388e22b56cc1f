// One list-sessions line: a record comes out only with a valid session name and with the
// window size inside its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/fuzz_target.hpp"
#include "zivara/pty/mux.hpp"

namespace fuzz_mux_list_line {

WEVI_FUZZ_TARGET(fuzz_mux_list_line)(const std::uint8_t* data, std::size_t size) {
  using wevi_zivara::pty::platform_pty::parse_mux_session_line;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto s = parse_mux_session_line(line, 1234);
  if (!s) return 0;
  if (s->session_name.empty() || s->session_name.size() > 64) std::abort();
  for (char c : s->session_name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) std::abort();
  }
  if (s->cols < 20 || s->cols > 400 || s->rows < 6 || s->rows > 200) std::abort();
  if (s->created_at_ms == 0 || s->shell.empty()) std::abort();
  if (s->title && *s->title == s->session_name) std::abort();
  return 0;
}

}  // namespace fuzz_mux_list_line
