// libvterm as a reference screen: the same bytes fed to it and to our mirror must give
// the same cells, pens and cursor, apart from the differences the mirror is meant to have.
#pragma once

#include <vterm.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zivara/pty/vt.hpp"

namespace wevi_test {

namespace vt = wevi_zivara::pty::vt;

class VtermOracle {
 public:
  VtermOracle(int cols, int rows) : cols_(cols), rows_(rows) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    static const VTermScreenCallbacks callbacks = {
        .damage = nullptr,
        .moverect = nullptr,
        .movecursor = nullptr,
        .settermprop = nullptr,
        .bell = nullptr,
        .resize = nullptr,
        .sb_pushline =
            [](int, const VTermScreenCell*, void* user) {
              ++static_cast<VtermOracle*>(user)->pushed_lines_;
              return 1;
            },
        .sb_popline = nullptr,
    };
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~VtermOracle() { vterm_free(vt_); }
  VtermOracle(const VtermOracle&) = delete;
  VtermOracle& operator=(const VtermOracle&) = delete;

  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  VTermScreenCell cell(int row, int col) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{.row = row, .col = col}, &c);
    return c;
  }
  VTermPos cursor() const {
    VTermPos p{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return p;
  }
  int cols() const { return cols_; }
  int rows() const { return rows_; }
  std::size_t pushed_lines() const { return pushed_lines_; }

 private:
  int cols_, rows_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  std::size_t pushed_lines_ = 0;
};

// The oracle's colour in the mirror's terms.
inline vt::VtColor oracle_color(const VTermColor& c, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return {};
  if (VTERM_COLOR_IS_INDEXED(&c)) return vt::VtColor::indexed(c.indexed.idx);
  return vt::VtColor::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

}  // namespace wevi_test
