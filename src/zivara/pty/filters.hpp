#pragma once
// Pure filters that turn raw command or terminal output into readable text. Each takes
// its input whole, keeps no state and never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wevi_zivara::pty {

// Captured pipe bytes as text: valid UTF-8 unchanged, each invalid sequence U+FFFD.
std::string decode_pipe_bytes_smart(std::string_view bytes);

// Replaces every "#< CLIXML" block that PowerShell writes to standard error by the
// error and warning messages it carries; text without the marker comes back unchanged.
std::string strip_powershell_clixml(std::string_view text);

// The code unit of a "_xHHHH_" escape at the start of `at` (7 bytes), else none.
std::optional<std::uint16_t> parse_clixml_hex_escape(std::string_view at);

// Terminal output without escape sequences and control characters: CR LF and lone CR
// become LF, tabs and line feeds stay, at most one empty line comes in a row (a repainted
// screen is mostly empty rows), an escape sequence goes with its intermediates and final
// character (ESC ( B), an unterminated sequence drops the rest.
std::string strip_ansi_for_incremental(std::string_view bytes);

// The characters between ESC and the final character of an escape sequence (ESC ( B, ESC # 8).
constexpr bool is_esc_intermediate(char32_t c) { return c >= 0x20 && c <= 0x2F; }

}  // namespace wevi_zivara::pty
