// The settings reader on arbitrary text: whatever it accepts is written to text
// that reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/agent_host/settings.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_agent_settings {

namespace ah = wevi_zivara_app_lib::agent_host;

WEVI_FUZZ_TARGET(fuzz_agent_settings)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = ah::read_persisted_settings(text);
  if (!read) return 0;
  const auto again = ah::read_persisted_settings(ah::write_persisted_settings(*read));
  if (!again || !(*again == *read)) std::abort();
  return 0;
}

}  // namespace fuzz_agent_settings
