// The loginctl LockedHint reader on arbitrary text: the answer does not depend on lines after
// the deciding one, and a text with no line at all decides nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/desktop_host/monitor_parse.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_desktop_locked_hint {

using namespace wevi_zivara_app_lib::desktop_host::platform;

WEVI_FUZZ_TARGET(fuzz_desktop_locked_hint)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto answer = parse_loginctl_locked_hint(text);
  if (answer && parse_loginctl_locked_hint(std::string(text) + "\nno\nyes\n") != answer) std::abort();
  if (parse_loginctl_locked_hint("") || parse_loginctl_locked_hint("\n \n")) std::abort();
  return 0;
}

}  // namespace fuzz_desktop_locked_hint
