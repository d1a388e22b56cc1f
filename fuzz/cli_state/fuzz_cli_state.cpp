// Bytes as the content of ".cli_state.json": the reading either refuses them (the
// loader then starts from the empty state) or gives a state whose written form reads
// back to the same state and is written again byte for byte the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/state/cli_state.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_cli_state {

using wevi_cli::state::CliState;

WEVI_FUZZ_TARGET(fuzz_cli_state)(const std::uint8_t* data, std::size_t size) {
  const auto state = CliState::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) {
    if (state.error().empty()) std::abort();
    return 0;
  }
  const auto text = state->to_text();
  const auto again = CliState::parse(text);
  if (!again || !(*again == *state) || again->to_text() != text) std::abort();
  return 0;
}

}  // namespace fuzz_cli_state
