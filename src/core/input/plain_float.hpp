// Floats as the core library's messages show them.
#pragma once

#include <string>

namespace wevi_core::input {

// Plain decimal: the shortest digits that read back as the same value, no
// exponent, no fraction for an integral value (2.0 -> "2", 1e-45 -> all its
// zeros), and "NaN", "inf", "-inf", "-0".
std::string format_plain_f32(float v);

}  // namespace wevi_core::input
