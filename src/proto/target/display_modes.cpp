#include "proto/target/display_modes.hpp"

#include <algorithm>

#include "proto/json/record.hpp"

namespace wevi_proto {

using namespace wevi_proto::json;

using Option = DisplayResolutionOption;
WEVI_JSON_RECORD_IMPL(DisplayResolutionOption, "DisplayResolutionOption", Positional::Yes,
                      required("width", &Option::width), required("height", &Option::height),
                      defaulted("is_native", &Option::is_native, false))

std::vector<DisplayResolutionOption> display_resolution_options(std::span<const DisplaySize> offered,
                                                                DisplaySize current, DisplaySize original) {
  std::vector<DisplaySize> sizes;
  auto add = [&](DisplaySize s) {
    if (std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);
  };
  for (const DisplaySize& s : offered)
    if (s.width >= 800 && s.height >= 600) add(s);
  add(original);
  add(current);
  std::stable_sort(sizes.begin(), sizes.end(),
                   [](const DisplaySize& a, const DisplaySize& b) { return a.area() > b.area(); });

  // Cut to the limit, leaving room for the original and the current size
  // wherever the sort put them.
  const std::size_t kept_sizes = original == current ? 1 : 2;
  std::size_t others_left = kMaxDisplayModeOptions - kept_sizes;
  std::vector<DisplayResolutionOption> out;
  for (const DisplaySize& s : sizes) {
    const bool kept = s == original || s == current;
    if (!kept) {
      if (others_left == 0) continue;
      --others_left;
    }
    out.push_back({s.width, s.height, s == original});
  }
  return out;
}

}  // namespace wevi_proto
