#pragma once
// A passive model of one terminal screen, fed the bytes a session sends to its viewers.
// It keeps the grid, pen, cursor, scroll region, alternate screen and scrollback a
// terminal would show after those bytes, never answers the application, and renders
// what it holds as an ANSI repaint snapshot or as plain text.
//
// No lock of its own: the owner serialises every call. Nothing here fails; malformed
// input is absorbed (invalid UTF-8 becomes U+FFFD, unknown sequences are ignored).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wevi_zivara::pty::vt {

struct VtColor {
  enum class Kind : std::uint8_t { Default, Indexed, Rgb };
  Kind kind = Kind::Default;
  std::uint8_t r = 0;  // the palette index for Indexed
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  static constexpr VtColor indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0}; }
  static constexpr VtColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::Rgb, r, g, b}; }
  friend constexpr bool operator==(const VtColor&, const VtColor&) = default;
};

// Attribute flags of the pen.
inline constexpr std::uint8_t kBold = 1 << 0;
inline constexpr std::uint8_t kDim = 1 << 1;
inline constexpr std::uint8_t kItalic = 1 << 2;
inline constexpr std::uint8_t kUnderline = 1 << 3;
inline constexpr std::uint8_t kInverse = 1 << 4;

struct VtStyle {
  VtColor fg;
  VtColor bg;
  std::uint8_t flags = 0;
  friend constexpr bool operator==(const VtStyle&, const VtStyle&) = default;
};

// width: 1 ordinary, 2 left half of a wide character, 0 its right half (holds U+0020).
struct VtCell {
  char32_t ch = U' ';
  VtStyle style;
  std::uint8_t width = 1;
  friend constexpr bool operator==(const VtCell&, const VtCell&) = default;
};

using VtRow = std::vector<VtCell>;

// Rows scrolled off the top of the primary screen, oldest first. Rows a long run of
// text scrolls off at once are kept as one byte per cell rather than a 16-byte cell:
// a flood of output then writes a fraction of the memory, which stays in cache.
class VtScrollback {
 public:
  // Keeps at most `limit` rows, at least one.
  explicit VtScrollback(std::size_t limit) : limit_(limit > 0 ? limit : 1) {}
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Row `i` (0 is the oldest) as cells.
  VtRow operator[](std::size_t i) const;
  VtRow front() const { return (*this)[0]; }
  // Takes the cells of `row`, dropping the oldest row beyond the limit; `row` is left
  // with the dropped row's cells to reuse (of any width, possibly none).
  void push(VtRow& row);
  // As push, but a row of one style and single-width characters below U+0100 is kept
  // as text, and `row` keeps its cells.
  void push_compacted(VtRow& row);
  // Appends a row of `n` cells of `style` showing the ASCII bytes at `p`.
  void push_text(const std::uint8_t* p, std::size_t n, const VtStyle& style);
  void clear() {
    rows_.clear();
    oldest_ = 0;
  }
  // The same rows, cell for cell, however each is kept.
  friend bool operator==(const VtScrollback& a, const VtScrollback& b);

 private:
  struct Row {
    VtRow cells;       // empty for a row kept as text:
    std::string text;  // one byte per cell, all single-width characters of `style`
    VtStyle style;
  };
  // The row to fill next; once the limit is reached, the oldest one, which becomes the newest.
  Row& next_slot();
  std::size_t limit_;
  std::vector<Row> rows_;  // a ring once full: the oldest at `oldest_`
  std::size_t oldest_ = 0;
};

// What one `feed` call found; each field keeps the last value seen in that call.
struct VtFeedEvents {
  std::optional<std::string> title;      // OSC 0 / OSC 2, first 160 characters
  std::optional<std::string> cwd;        // OSC 7, non-empty
  std::optional<std::string> clipboard;  // OSC 52 payload, still base64 text
  bool bell = false;
};

// The character set shown for bytes 0x20..0x7E.
enum class VtCharset : std::uint8_t { Ascii, DecGraphics };

class VtScreenBuffer {
 public:
  static constexpr std::uint16_t kMinCols = 10, kMaxCols = 500, kMinRows = 4, kMaxRows = 240;
  static constexpr std::size_t kScrollbackLimit = 3000;
  static constexpr std::size_t kSnapshotScrollback = 400;

  // Sizes are clamped to 10..500 columns and 4..240 rows.
  VtScreenBuffer(std::uint16_t cols, std::uint16_t rows);

  // Bytes may be cut anywhere: parser state and half characters carry over.
  VtFeedEvents feed(std::string_view bytes);
  // Cuts or pads rows (no reflow), removes or adds rows at the bottom; resets the region.
  void resize(std::uint16_t cols, std::uint16_t rows);
  // Bytes that repaint an empty terminal of the same size to this state.
  std::string serialize_ansi_snapshot() const;
  // Up to `max_scrollback_rows` scrollback rows (primary screen only), then the screen.
  std::string render_plain_text(std::size_t max_scrollback_rows) const;

  // Read access for owners and tests.
  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  std::uint16_t cursor_row() const { return cur_row_; }
  std::uint16_t cursor_col() const { return cur_col_; }
  bool wrap_pending() const { return wrap_pending_; }
  const VtCell& cell(std::uint16_t row, std::uint16_t col) const { return active()[row][col]; }
  const VtRow& row(std::uint16_t r) const { return active()[r]; }
  const VtScrollback& scrollback() const { return scrollback_; }
  const VtStyle& pen() const { return pen_; }
  std::uint16_t scroll_top() const { return scroll_top_; }
  std::uint16_t scroll_bottom() const { return scroll_bottom_; }
  bool alt_screen_active() const { return alt_active_; }
  bool cursor_visible() const { return cursor_visible_; }
  bool bracketed_paste() const { return bracketed_paste_; }
  bool app_cursor_keys() const { return app_cursor_; }
  const std::string& title() const { return title_; }
  const std::string& cwd() const { return cwd_; }
  VtCharset charset_g0() const { return g0_; }
  VtCharset charset_g1() const { return g1_; }
  bool shifted_to_g1() const { return shift_g1_; }

 private:
  enum class State : std::uint8_t { Ground, Escape, Charset, Csi, Osc, OscEscape };
  struct SavedCursor {
    std::uint16_t row = 0, col = 0;
    VtStyle pen;
  };
  using Screen = std::vector<VtRow>;

  Screen& active() { return alt_active_ ? alt_ : primary_; }
  const Screen& active() const { return alt_active_ ? alt_ : primary_; }
  VtCell erase_blank() const { return VtCell{U' ', VtStyle{VtColor{}, pen_.bg, 0}, 1}; }
  // Rows scrolled off the top of the whole primary screen go to the scrollback.
  bool keeps_scrollback() const { return scroll_top_ == 0 && !alt_active_; }

  void reset();
  void ground_byte(std::uint8_t b, VtFeedEvents& ev);
  void escape_byte(std::uint8_t b);
  void put_char(char32_t ch);
  void put_ascii_run(const std::uint8_t* p, std::size_t n);
  // `blank_new_row` false: the caller writes every cell of a row scrolled in.
  void line_feed(bool blank_new_row = true);
  void reverse_index();
  void scroll_up_region(std::uint32_t n, bool to_scrollback, bool blank_new_rows = true);
  void scroll_down_region(std::uint32_t n);
  void finish_osc(VtFeedEvents& ev);
  void dispatch_csi(std::uint8_t final_byte);
  void set_private_mode(std::uint16_t mode, bool set);
  void apply_sgr(const std::uint16_t* p, std::size_t n, bool empty);
  void save_cursor();
  void restore_cursor();
  void enter_alt();
  void leave_alt();

  std::uint16_t cols_, rows_;
  Screen primary_, alt_;
  VtScrollback scrollback_{kScrollbackLimit};
  std::uint16_t cur_row_ = 0, cur_col_ = 0;
  std::uint16_t scroll_top_ = 0, scroll_bottom_ = 0;
  VtStyle pen_;
  bool alt_active_ = false, wrap_pending_ = false, cursor_visible_ = true;
  bool bracketed_paste_ = false, app_cursor_ = false;
  SavedCursor saved_primary_, saved_alt_;
  std::string title_, cwd_;
  VtCharset g0_ = VtCharset::Ascii, g1_ = VtCharset::Ascii;
  bool shift_g1_ = false;

  State state_ = State::Ground;
  std::uint8_t designator_ = 0;  // the byte after ESC that chose the charset state
  std::string csi_params_;
  std::uint8_t csi_marker_ = 0;
  std::string osc_;
  std::uint8_t utf8_buf_[4] = {};
  std::uint8_t utf8_have_ = 0, utf8_need_ = 0;
};

// Writes the style as one self-contained SGR sequence (ESC [ 0 ... m).
void emit_style_diff(const VtStyle& style, std::string& out);

}  // namespace wevi_zivara::pty::vt
