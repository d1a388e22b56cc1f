// GUI input checks, chosen by the first byte (pointer_checks.hpp); further checks of the
// key and paste input take the next values of the first byte.
#include <cstddef>
#include <cstdint>

#include "mcp_input/pointer_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0]) {
    case 0:
      wevi_fuzz_mcp_input::check_projection(data + 1, size - 1);
      break;
    case 1:
      wevi_fuzz_mcp_input::check_primitive(data + 1, size - 1);
      break;
    default:
      break;
  }
  return 0;
}
