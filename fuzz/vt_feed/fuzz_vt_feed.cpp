// The screen mirror over arbitrary output cut at arbitrary points: the cursor stays in
// the grid, the scroll region stays valid, the cut points change nothing (scrollback
// included), and the snapshot rebuilds the same grid, pen, cursor and modes in a fresh
// mirror.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/fuzz_target.hpp"
#include "zivara/pty/vt.hpp"

namespace fuzz_vt_feed {

namespace {

namespace vt = wevi_zivara::pty::vt;

void check_bounds(const vt::VtScreenBuffer& m) {
  if (m.cursor_row() >= m.rows() || m.cursor_col() >= m.cols()) std::abort();
  if (m.scroll_top() >= m.scroll_bottom() || m.scroll_bottom() >= m.rows()) std::abort();
}

void check_same(const vt::VtScreenBuffer& a, const vt::VtScreenBuffer& b) {
  for (std::uint16_t r = 0; r < a.rows(); ++r)
    for (std::uint16_t c = 0; c < a.cols(); ++c)
      if (!(a.cell(r, c) == b.cell(r, c))) std::abort();
  if (!(a.pen() == b.pen()) || a.cursor_row() != b.cursor_row() || a.cursor_col() != b.cursor_col()) std::abort();
  if (a.alt_screen_active() != b.alt_screen_active() || a.cursor_visible() != b.cursor_visible() ||
      a.bracketed_paste() != b.bracketed_paste() || a.app_cursor_keys() != b.app_cursor_keys() ||
      a.scroll_top() != b.scroll_top() || a.scroll_bottom() != b.scroll_bottom() || a.title() != b.title()) {
    std::abort();
  }
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_vt_feed)(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // First bytes: the size and the seed of the cut points.
  const auto cols = static_cast<std::uint16_t>(10 + data[0] % 40);
  const auto rows = static_cast<std::uint16_t>(4 + data[1] % 20);
  std::uint32_t state = data[2] | 1u;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);

  vt::VtScreenBuffer whole(cols, rows), cut(cols, rows);
  whole.feed(bytes);
  check_bounds(whole);
  for (std::size_t at = 0; at < bytes.size();) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = 1 + (state >> 16) % 17;
    cut.feed(bytes.substr(at, n));
    check_bounds(cut);
    at += n;
  }
  if (whole.serialize_ansi_snapshot() != cut.serialize_ansi_snapshot()) std::abort();
  // Rows a long run scrolls off at once are kept as text; rows fed in pieces are not.
  if (!(whole.scrollback() == cut.scrollback())) std::abort();

  vt::VtScreenBuffer copy(cols, rows);
  copy.feed(whole.serialize_ansi_snapshot());
  check_same(whole, copy);
  (void)whole.render_plain_text(50);
  return 0;
}

}  // namespace fuzz_vt_feed
