#pragma once
// Long texts for the cut tests.
#include <string>
#include <string_view>

namespace crash_test {

inline std::string repeated(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace crash_test
