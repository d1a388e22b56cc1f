#pragma once
// The two ways base64 is coded: plain C++ for any CPU, and AVX2 for runs of
// 32 characters where the CPU has it (chosen at run time). Both are named
// here so that tests can hold one against the other.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace wevi_zivara::ws::base64_kernels {

enum class Kernel { scalar, best };

bool avx2_available();

struct Alphabet {
  const char* chars;  // 64 characters
  bool pad;
};
extern const Alphabet kStandard, kUrlUnpadded;

// Writes the encoding at `out`: the characters written.
std::size_t encode_into(Kernel k, std::span<const std::uint8_t> in, char* out, const Alphabet& a);
// As ws::base64_decode_into.
std::optional<std::size_t> decode_into(Kernel k, std::string_view text, std::uint8_t* out);

}  // namespace wevi_zivara::ws::base64_kernels
