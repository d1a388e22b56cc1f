// Arbitrary bytes as the autostart entry: reading says on or off and never fails; an
// entry that says off stays off whatever follows it, text that is not UTF-8 is off, and
// the same bytes as the executable path of a written entry leave it on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/autostart/autostart.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_autostart_read {

using wevi_zivara_app_lib::autostart::entry_text_enabled;

WEVI_FUZZ_TARGET(fuzz_autostart_read)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool on = entry_text_enabled(text);
  if (on && !wevi_proto::unicode::is_valid_utf8(text)) std::abort();
  if (entry_text_enabled(std::string(text) + "\nHidden=true\n")) std::abort();
  // A path written into the Exec line cannot turn the entry off unless it holds a marker.
  const bool marked = text.find("Hidden=true") != std::string_view::npos ||
                      text.find("X-GNOME-Autostart-enabled=false") != std::string_view::npos;
  if (wevi_proto::unicode::is_valid_utf8(text) && !marked &&
      !entry_text_enabled(wevi_zivara_app_lib::autostart::desktop_entry_text(text)))
    std::abort();
  return 0;
}

}  // namespace fuzz_autostart_read
