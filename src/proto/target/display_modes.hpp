// The display modes a host offers for one of its displays.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/json/decl.hpp"
#include "proto/target/display_size.hpp"

namespace wevi_proto {

struct DisplayResolutionOption {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The display's original mode, the one it had before a remote session
  // first changed it; missing reads as false.
  bool is_native = false;
  friend bool operator==(const DisplayResolutionOption&, const DisplayResolutionOption&) = default;
};
WEVI_JSON_RECORD(DisplayResolutionOption);

inline constexpr std::size_t kMaxDisplayModeOptions = 40;

// The option list of a display: the offered sizes of at least 800 x 600,
// each once, plus the original and the current size whatever their size;
// largest area first (ties keep their order); at most 40 entries, of which
// the original and the current size are never the ones cut, so the user can
// always restore; `is_native` marks the original size.
std::vector<DisplayResolutionOption> display_resolution_options(std::span<const DisplaySize> offered,
                                                                DisplaySize current, DisplaySize original);

}  // namespace wevi_proto
