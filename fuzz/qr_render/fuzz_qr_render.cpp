// Bytes as the text of the terminal QR code: none exactly above 367 bytes; otherwise the
// smallest version whose level-L capacity holds them, a square of its size, and the
// drawing's (size + 5) / 2 lines of two blanks and size + 4 cells.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/auth/qr/qr.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_qr_render {

// The byte capacity of versions 1 to 12 at level L.
constexpr std::array<std::size_t, 12> kCapacity{17, 32, 53, 78, 106, 134, 154, 192, 230, 271, 321, 367};

WEVI_FUZZ_TARGET(fuzz_qr_render)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto symbol = wevi_cli::auth::encode_cli_qr(text);
  const auto drawing = wevi_cli::auth::render_cli_qr_half_blocks(text);
  if (size > kCapacity.back()) {
    if (symbol || drawing) std::abort();
    return 0;
  }
  if (!symbol || !drawing) std::abort();
  int version = 1;
  while (kCapacity[version - 1] < size) ++version;
  const int side = 4 * version + 17;
  if (symbol->version != version || symbol->size != side ||
      symbol->dark.size() != static_cast<std::size_t>(side) * side)
    std::abort();
  // Each line: two blanks, size + 4 cells of one byte (blank) or three (a block), "\n".
  std::size_t lines = 0, at = 0;
  while (at < drawing->size()) {
    const auto end = drawing->find('\n', at);
    if (end == std::string::npos) std::abort();
    std::size_t cells = 0;
    for (std::size_t i = at + 2; i < end; i += (*drawing)[i] == ' ' ? 1 : 3) ++cells;
    if (drawing->compare(at, 2, "  ") != 0 || cells != static_cast<std::size_t>(side + 4)) std::abort();
    ++lines;
    at = end + 1;
  }
  if (lines != static_cast<std::size_t>((side + 5) / 2)) std::abort();
  return 0;
}

}  // namespace fuzz_qr_render
