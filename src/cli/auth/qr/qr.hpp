#pragma once
// A self-contained QR encoder for the terminal: byte mode, level L, mask 000, versions 1
// to 12, drawn with Unicode half blocks (two symbol rows per line) on a 2-module border.
// Light modules are drawn in the terminal's foreground colour, so the code reads right on
// a dark background with light text. Pure functions, no shared state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wevi_cli::auth {

// Largest input, in bytes, that fits version 12 at level L.
inline constexpr std::size_t kMaxQrBytes = 367;

struct QrSymbol {
  int version = 0;                 // 1 to 12
  int size = 0;                    // 4 * version + 17 modules a side
  std::vector<std::uint8_t> dark;  // size * size, row-major, 1 = dark
};

// The symbol of `text`'s bytes in the smallest version that holds them; none above
// kMaxQrBytes.
std::optional<QrSymbol> encode_cli_qr(std::string_view text);

// Draws a square of `size` modules (`dark` row-major, non-zero = dark) with a 2-module
// light border: (size + 5) / 2 lines of two spaces, size + 4 characters and "\n".
std::string draw_qr_half_blocks(std::span<const std::uint8_t> dark, int size);

// encode_cli_qr then draw_qr_half_blocks; none above kMaxQrBytes.
std::optional<std::string> render_cli_qr_half_blocks(std::string_view text);

}  // namespace wevi_cli::auth
