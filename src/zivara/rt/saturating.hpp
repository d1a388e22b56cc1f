#pragma once
// Float-to-integer conversion that never has undefined behaviour: NaN gives
// 0, values beyond the target's range give its minimum or maximum, and the
// fraction is dropped (rounded toward zero).
#include <cmath>
#include <concepts>
#include <limits>

namespace wevi_zivara::rt {

template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F value) {
  if (std::isnan(value)) return 0;
  // The limits as F may round up (2^63 for int64 max); compare with >= so
  // that the rounded bound itself saturates instead of overflowing.
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  constexpr F hi = static_cast<F>(std::numeric_limits<I>::max());
  if (value <= lo) return std::numeric_limits<I>::min();
  if (value >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

}  // namespace wevi_zivara::rt
