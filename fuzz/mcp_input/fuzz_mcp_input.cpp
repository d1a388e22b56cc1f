// GUI input checks, chosen by the first byte: 0 and 1 the pointer checks
// (pointer_checks.hpp), 2 key chords and paste texts (keys_check.hpp), 3 action sequences
// (sequence_check.hpp), 4 finding and acting on UI elements (semantic_check.hpp); a broken
// rule aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mcp_input/keys_check.hpp"
#include "mcp_input/pointer_checks.hpp"
#include "mcp_input/semantic_check.hpp"
#include "mcp_input/sequence_check.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_mcp_input {

WEVI_FUZZ_TARGET(fuzz_mcp_input)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0]) {
    case 0:
      wevi_fuzz_mcp_input::check_projection(data + 1, size - 1);
      break;
    case 1:
      wevi_fuzz_mcp_input::check_primitive(data + 1, size - 1);
      break;
    case 2:
      if (!fuzz_mcp_keys(data + 1, size - 1)) std::abort();
      break;
    case 3:
      wevi_fuzz_mcp_input::check_sequence(data + 1, size - 1);
      break;
    case 4:
      wevi_fuzz_mcp_input::check_semantic(data + 1, size - 1);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace fuzz_mcp_input
