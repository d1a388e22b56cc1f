#pragma once
// Terminal text absorbed chunk by chunk: the input's first four bytes seed the chunk
// lengths (1 to 64 bytes, now and then up to 4 KiB), the rest is terminal output. The
// joined text must equal the whole output stripped at once, both read from a ring large
// enough for everything and read after every chunk from a ring smaller than the
// stream, so old text is cut while the absolute cursor keeps what is read exact.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zivara/mcp_core/term_text.hpp"
#include "zivara/pty/filters.hpp"

inline bool fuzz_term_absorption(const std::uint8_t* data, std::size_t size) {
  using wevi_zivara::mcp_core::TermTextRing;
  if (size < 4) return false;
  std::uint32_t seed = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                       static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::string whole = wevi_zivara::pty::strip_ansi_for_incremental(stream);

  // A chunk of 4 KiB yields at most 4 Ki characters: less than the small ring.
  constexpr std::size_t kSmallRing = 4 * 1024 + 7;
  TermTextRing everything(stream.size() + 1), small(kSmallRing);
  std::string joined;
  std::uint64_t cursor = 0;
  for (std::size_t at = 0; at < stream.size();) {
    seed = seed * 1664525u + 1013904223u;
    const std::size_t len = (seed >> 28) == 0 ? 1 + (seed >> 8) % 4096 : 1 + (seed >> 8) % 64;
    const std::string_view chunk = stream.substr(at, len);
    at += chunk.size();
    everything.absorb(chunk);
    small.absorb(chunk);
    joined += small.text_since(cursor);
    cursor = small.total_chars();
  }
  everything.finish();
  small.finish();
  joined += small.text_since(cursor);
  if (everything.text_since(0) != whole || everything.kept_text() != whole) std::abort();
  if (joined != whole || small.total_chars() != everything.total_chars()) std::abort();
  return true;
}
