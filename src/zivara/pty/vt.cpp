#include "zivara/pty/vt.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "proto/unicode/utf8.hpp"

namespace wevi_zivara::pty::vt {

namespace {

constexpr std::size_t kMaxCsiParamBytes = 128;
constexpr std::size_t kMaxOscBytes = 262144;
constexpr std::size_t kMaxCsiParams = 24;
constexpr std::size_t kTitleChars = 160;
constexpr std::size_t kCwdChars = 512;

constexpr VtCell kDefaultBlank{};

std::uint16_t clamp_cols(std::uint16_t c) { return std::clamp(c, VtScreenBuffer::kMinCols, VtScreenBuffer::kMaxCols); }
std::uint16_t clamp_rows(std::uint16_t r) { return std::clamp(r, VtScreenBuffer::kMinRows, VtScreenBuffer::kMaxRows); }

void append_number(unsigned v, std::string& out) {
  char buf[12];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

bool is_zero_width(char32_t ch) {
  return ch < 0x20 || (ch >= 0x7F && ch <= 0x9F) || (ch >= 0x300 && ch <= 0x36F) || (ch >= 0x200B && ch <= 0x200F) ||
         (ch >= 0xFE00 && ch <= 0xFE0F);
}

std::uint8_t char_width(char32_t ch) {
  static constexpr std::array<std::pair<char32_t, char32_t>, 12> kWide{{
      {0x1100, 0x115F},
      {0x2E80, 0x303E},
      {0x3040, 0x33BF},
      {0x3400, 0x4DBF},
      {0x4E00, 0xA4CF},
      {0xAC00, 0xD7A3},
      {0xF900, 0xFAFF},
      {0xFE10, 0xFE6F},
      {0xFF01, 0xFF60},
      {0xFFE0, 0xFFE6},
      {0x1F300, 0x1FAFF},
      {0x20000, 0x2FFFD},
  }};
  if (ch < 0x1100) return 1;
  for (const auto& [lo, hi] : kWide)
    if (ch >= lo && ch <= hi) return 2;
  return 1;
}

// DEC special graphics for the bytes 0x60..0x7E, as xterm draws them.
constexpr std::array<char32_t, 31> kDecGraphics{
    0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
    0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
    0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

// First `n` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return text.substr(0, std::min(i, text.size()));
}

// Decodes the collected bytes of one character; U+FFFD unless they are valid UTF-8.
char32_t decode_collected(const std::uint8_t* b, std::uint8_t n) {
  const auto d = wevi_proto::unicode::decode_at(std::string_view(reinterpret_cast<const char*>(b), n), 0);
  return d.valid && d.len == n ? d.value : U'\uFFFD';
}

// Length of the run of printable ASCII (0x20..0x7E) that `p` starts with, 16 bytes at a
// time: plain output is mostly such runs, and a byte-wise scan was a third of the feed.
// Signed compares: every byte from 0x80 up is negative and so fails the first one.
std::size_t printable_ascii_prefix(const std::uint8_t* p, std::size_t n) {
  const __m128i below = _mm_set1_epi8(0x1F), above = _mm_set1_epi8(0x7F);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto ok =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(b, below), _mm_cmplt_epi8(b, above))));
    if (ok != 0xFFFF) return i + static_cast<std::size_t>(std::countr_one(ok));
  }
  while (i < n && p[i] >= 0x20 && p[i] < 0x7F) ++i;
  return i;
}

// Writes `n` copies of `c`. Each cell is the bytes of one image: copied as a cell, the
// value went through the stack, and each wide reload of it waited on a narrow store;
// copied as bytes, it stays in a register.
void fill_cells(VtCell* dst, std::size_t n, const VtCell& c) {
  unsigned char image[sizeof(VtCell)];
  std::memcpy(image, &c, sizeof image);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(static_cast<void*>(dst + i), image, sizeof image);
}

// Cells of `pen` showing the `n` ASCII bytes at `p`, one 16-byte store each: the image
// of a cell with character 0 and the character or-ed into its first four bytes.
static_assert(sizeof(VtCell) == 16 && offsetof(VtCell, ch) == 0);
void put_ascii_cells(VtCell* dst, const std::uint8_t* p, std::size_t n, const VtStyle& pen) {
  const VtCell tmpl{0, pen, 1};
  __m128i image;
  std::memcpy(&image, &tmpl, sizeof image);
  for (std::size_t i = 0; i < n; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(image, _mm_cvtsi32_si128(p[i])));
}

// Makes `row` `cols` cells of `blank`.
void blank_row(VtRow& row, std::size_t cols, const VtCell& blank) {
  if (row.size() == cols) {
    fill_cells(row.data(), cols, blank);
  } else {
    row.assign(cols, blank);
  }
}

// Operations that shift or erase part of a row can split a wide character; the half left
// behind becomes `blank`, so that no row holds a half that a repaint could not draw.
void repair_wide_halves(VtRow& row, const VtCell& blank) {
  const std::size_t n = row.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (row[i].width == 2) {
      if (i + 1 < n && row[i + 1].width == 0) {
        ++i;
      } else {
        row[i] = blank;
      }
    } else if (row[i].width == 0) {
      row[i] = blank;
    }
  }
}

// Writes the characters of `row` into `text` (one byte each) when every cell is a
// single-width character below U+0100 in the style of the first, four cells at a time;
// false (and `text` unspecified) otherwise. Byte 0 of a cell is the low byte of its
// character; bytes 1..13 are its upper character bytes, style and width, which must
// match those of a template cell; bytes 14..15 are padding.
static_assert(offsetof(VtCell, style) == 4 && offsetof(VtCell, width) == 13);
bool text_of_row(const VtRow& row, std::string& text) {
  const std::size_t n = row.size();
  if (n == 0) return false;
  text.resize(n);
  const VtCell tmpl{0, row[0].style, 1};
  const __m128i image = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&tmpl));
  constexpr unsigned kChecked = 0x3FFE;
  const auto* cells = reinterpret_cast<const __m128i*>(row.data());
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i v0 = _mm_loadu_si128(cells + i), v1 = _mm_loadu_si128(cells + i + 1);
    const __m128i v2 = _mm_loadu_si128(cells + i + 2), v3 = _mm_loadu_si128(cells + i + 3);
    const __m128i same = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(v0, image), _mm_cmpeq_epi8(v1, image)),
                                       _mm_and_si128(_mm_cmpeq_epi8(v2, image), _mm_cmpeq_epi8(v3, image)));
    if ((static_cast<unsigned>(_mm_movemask_epi8(same)) & kChecked) != kChecked) return false;
    // The four characters (each below 0x100) as 32-bit lanes, packed down to bytes.
    const __m128i chars = _mm_unpacklo_epi64(_mm_unpacklo_epi32(v0, v1), _mm_unpacklo_epi32(v2, v3));
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(chars, chars), chars);
    const int four = _mm_cvtsi128_si32(bytes);
    std::memcpy(text.data() + i, &four, 4);
  }
  for (; i < n; ++i) {
    const __m128i v = _mm_loadu_si128(cells + i);
    if ((static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, image))) & kChecked) != kChecked) return false;
    text[i] = static_cast<char>(row[i].ch);
  }
  return true;
}

}  // namespace

VtScrollback::Row& VtScrollback::next_slot() {
  if (rows_.size() < limit_) return rows_.emplace_back();
  Row& slot = rows_[oldest_];
  if (++oldest_ == rows_.size()) oldest_ = 0;
  return slot;
}

void VtScrollback::push(VtRow& row) {
  Row& slot = next_slot();
  std::swap(slot.cells, row);
  if (slot.cells.empty()) slot.text.clear();  // a row of no cells, kept as no text
}

void VtScrollback::push_compacted(VtRow& row) {
  Row& slot = next_slot();
  if (!text_of_row(row, slot.text)) {
    std::swap(slot.cells, row);
    return;
  }
  slot.style = row[0].style;
  VtRow().swap(slot.cells);
}

void VtScrollback::push_text(const std::uint8_t* p, std::size_t n, const VtStyle& style) {
  Row& slot = next_slot();
  slot.text.assign(reinterpret_cast<const char*>(p), n);
  slot.style = style;
  VtRow().swap(slot.cells);
}

VtRow VtScrollback::operator[](std::size_t i) const {
  const std::size_t at = oldest_ + i;
  const Row& r = rows_[at < rows_.size() ? at : at - rows_.size()];
  if (!r.cells.empty()) return r.cells;
  VtRow out(r.text.size(), VtCell{U' ', r.style, 1});
  for (std::size_t k = 0; k < out.size(); ++k) out[k].ch = static_cast<unsigned char>(r.text[k]);
  return out;
}

bool operator==(const VtScrollback& a, const VtScrollback& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

VtScreenBuffer::VtScreenBuffer(std::uint16_t cols, std::uint16_t rows)
    : cols_(clamp_cols(cols)), rows_(clamp_rows(rows)) {
  reset();
}

void VtScreenBuffer::reset() {
  primary_.assign(rows_, VtRow(cols_, kDefaultBlank));
  alt_.assign(rows_, VtRow(cols_, kDefaultBlank));
  scrollback_.clear();
  cur_row_ = cur_col_ = 0;
  scroll_top_ = 0;
  scroll_bottom_ = rows_ - 1;
  pen_ = {};
  alt_active_ = wrap_pending_ = bracketed_paste_ = app_cursor_ = false;
  cursor_visible_ = true;
  saved_primary_ = saved_alt_ = {};
  title_.clear();
  cwd_.clear();
  g0_ = g1_ = VtCharset::Ascii;
  shift_g1_ = false;
  state_ = State::Ground;
  csi_params_.clear();
  csi_marker_ = 0;
  osc_.clear();
  utf8_have_ = utf8_need_ = 0;
}

VtFeedEvents VtScreenBuffer::feed(std::string_view bytes) {
  VtFeedEvents ev;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t b = p[i];
    switch (state_) {
      case State::Ground: {
        // Runs of plain ASCII text take the fast path.
        if (b >= 0x20 && b < 0x7F && utf8_need_ == 0 && (shift_g1_ ? g1_ : g0_) == VtCharset::Ascii) {
          const std::size_t run = printable_ascii_prefix(p + i, n - i);
          put_ascii_run(p + i, run);
          i += run;
          continue;
        }
        ground_byte(b, ev);
        break;
      }
      case State::Escape:
        escape_byte(b);
        break;
      case State::Charset: {
        const VtCharset set = b == '0' ? VtCharset::DecGraphics : VtCharset::Ascii;
        if (designator_ == '(') g0_ = set;
        if (designator_ == ')') g1_ = set;
        state_ = State::Ground;
        break;
      }
      case State::Csi:
        if (b == 0x1B) {
          state_ = State::Escape;
        } else if (b >= 0x3C && b <= 0x3F && csi_params_.empty()) {
          csi_marker_ = b;
        } else if (b >= 0x20 && b <= 0x3F) {
          if (csi_params_.size() < kMaxCsiParamBytes) csi_params_.push_back(static_cast<char>(b));
        } else if (b >= 0x40 && b <= 0x7E) {
          state_ = State::Ground;
          dispatch_csi(b);
        } else {
          state_ = State::Ground;
        }
        break;
      case State::Osc:
        if (b == 0x07) {
          finish_osc(ev);
          state_ = State::Ground;
        } else if (b == 0x1B) {
          state_ = State::OscEscape;
        } else if (osc_.size() < kMaxOscBytes) {
          // Collect up to the terminator in one go.
          std::size_t j = i;
          while (j < n && p[j] != 0x07 && p[j] != 0x1B) ++j;
          const std::size_t take = std::min(j - i, kMaxOscBytes - osc_.size());
          osc_.append(bytes.substr(i, take));
          i = j;
          continue;
        }
        break;
      case State::OscEscape:
        if (b == 0x5C) {
          finish_osc(ev);
          state_ = State::Ground;
        } else {
          osc_.clear();
          state_ = State::Escape;
          escape_byte(b);
        }
        break;
    }
    ++i;
  }
  return ev;
}

void VtScreenBuffer::ground_byte(std::uint8_t b, VtFeedEvents& ev) {
  if (utf8_need_ != 0) {
    if (b >= 0x80 && b <= 0xBF) {
      utf8_buf_[utf8_have_++] = b;
      if (utf8_have_ == utf8_need_) {
        const char32_t ch = decode_collected(utf8_buf_, utf8_have_);
        utf8_have_ = utf8_need_ = 0;
        put_char(ch);
      }
      return;
    }
    utf8_have_ = utf8_need_ = 0;
    put_char(U'\uFFFD');
  }
  if (b < 0x20 || b == 0x7F) {
    switch (b) {
      case 0x07:
        ev.bell = true;
        break;
      case 0x08:
        wrap_pending_ = false;
        if (cur_col_ > 0) --cur_col_;
        break;
      case 0x09:
        wrap_pending_ = false;
        cur_col_ = std::min<std::uint16_t>((cur_col_ / 8) * 8 + 8, cols_ - 1);
        break;
      case 0x0A:
      case 0x0B:
      case 0x0C:
        wrap_pending_ = false;
        line_feed();
        break;
      case 0x0D:
        wrap_pending_ = false;
        cur_col_ = 0;
        break;
      case 0x0E:
        shift_g1_ = true;
        break;
      case 0x0F:
        shift_g1_ = false;
        break;
      case 0x1B:
        state_ = State::Escape;
        break;
      default:
        break;
    }
    return;
  }
  if (b < 0x7F) {
    const VtCharset set = shift_g1_ ? g1_ : g0_;
    put_char(set == VtCharset::DecGraphics && b >= 0x60 ? kDecGraphics[b - 0x60] : char32_t{b});
    return;
  }
  if (b >= 0xC2 && b <= 0xF4) {
    utf8_buf_[0] = b;
    utf8_have_ = 1;
    utf8_need_ = b <= 0xDF ? 2 : b <= 0xEF ? 3 : 4;
    return;
  }
  put_char(U'\uFFFD');
}

void VtScreenBuffer::escape_byte(std::uint8_t b) {
  state_ = State::Ground;
  switch (b) {
    case '#':
    case '(':
    case ')':
    case '*':
    case '+':
      designator_ = b;
      state_ = State::Charset;
      break;
    case '7':
      save_cursor();
      break;
    case '8':
      restore_cursor();
      break;
    case 'D':
      wrap_pending_ = false;
      line_feed();
      break;
    case 'E':
      wrap_pending_ = false;
      cur_col_ = 0;
      line_feed();
      break;
    case 'M':
      wrap_pending_ = false;
      reverse_index();
      break;
    case '[':
      csi_params_.clear();
      csi_marker_ = 0;
      state_ = State::Csi;
      break;
    case ']':
      osc_.clear();
      state_ = State::Osc;
      break;
    case 'c':
      reset();
      break;
    default:
      break;
  }
}

void VtScreenBuffer::put_ascii_run(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (wrap_pending_ && cur_row_ == scroll_bottom_ && n >= 2 * std::size_t{cols_}) {
      // Whole rows, each after a line feed at the bottom of the scroll region, as long
      // output gives. The region's rows move once, not once per row; of more rows than
      // the region holds, all but the last screenful would scroll off before anything
      // could look at them, and go straight to the scrollback (or nowhere) as text.
      const std::size_t height = scroll_bottom_ - scroll_top_ + 1;
      const std::size_t rows = n / cols_;
      const std::size_t shown = std::min(rows, height);
      const bool keep = keeps_scrollback();
      // The rows scrolled off are most often those the last run wrote.
      if (keep)
        for (std::size_t r = 0; r < shown; ++r) scrollback_.push_compacted(active()[r]);
      scroll_up_region(static_cast<std::uint32_t>(shown), false, false);
      for (std::size_t r = shown; r < rows; ++r) {
        if (keep) scrollback_.push_text(p, cols_, pen_);
        p += cols_;
      }
      for (std::size_t r = scroll_bottom_ + 1 - shown; r <= scroll_bottom_; ++r) {
        put_ascii_cells(active()[r].data(), p, cols_, pen_);
        p += cols_;
      }
      n -= rows * cols_;
      continue;  // still at the last column with a wrap pending
    }
    if (wrap_pending_) {
      wrap_pending_ = false;
      cur_col_ = 0;
      // A run that fills the whole next row writes every cell of it: a row scrolled
      // in for it need not be blanked first.
      line_feed(n < cols_);
    }
    VtRow& row = active()[cur_row_];
    const std::size_t c0 = cur_col_;
    const std::size_t k = std::min<std::size_t>(n, cols_ - c0);
    if (c0 > 0 && row[c0].width == 0) row[c0 - 1] = kDefaultBlank;
    if (row[c0 + k - 1].width == 2 && c0 + k < cols_) row[c0 + k] = kDefaultBlank;
    put_ascii_cells(row.data() + c0, p, k, pen_);
    if (c0 + k < cols_) {
      cur_col_ = static_cast<std::uint16_t>(c0 + k);
    } else {
      cur_col_ = cols_ - 1;
      wrap_pending_ = true;
    }
    p += k;
    n -= k;
  }
}

void VtScreenBuffer::put_char(char32_t ch) {
  if (is_zero_width(ch)) return;
  const std::uint8_t width = char_width(ch);
  if (wrap_pending_) {
    wrap_pending_ = false;
    cur_col_ = 0;
    line_feed();
  } else if (width == 2 && cur_col_ == cols_ - 1) {
    // Blanking a right half there blanks its left half too.
    VtRow& last = active()[cur_row_];
    if (cur_col_ > 0 && last[cur_col_].width == 0) last[cur_col_ - 1] = kDefaultBlank;
    last[cur_col_] = kDefaultBlank;
    cur_col_ = 0;
    line_feed();
  }
  VtRow& row = active()[cur_row_];
  const std::size_t col = cur_col_;
  if (col > 0 && row[col].width == 0) row[col - 1] = kDefaultBlank;
  if (row[col].width == 2 && col + 1 < cols_) row[col + 1] = kDefaultBlank;
  row[col] = VtCell{ch, pen_, width};
  if (width == 2 && col + 1 < cols_) {
    if (row[col + 1].width == 2 && col + 2 < cols_) row[col + 2] = kDefaultBlank;
    row[col + 1] = VtCell{U' ', pen_, 0};
    if (col + 2 < cols_) {
      cur_col_ = static_cast<std::uint16_t>(col + 2);
    } else {
      cur_col_ = cols_ - 1;
      wrap_pending_ = true;
    }
    return;
  }
  if (col + 1 < cols_) {
    ++cur_col_;
  } else {
    wrap_pending_ = true;
  }
}

void VtScreenBuffer::line_feed(bool blank_new_row) {
  if (cur_row_ == scroll_bottom_) {
    scroll_up_region(1, true, blank_new_row);
  } else if (cur_row_ + 1 < rows_) {
    ++cur_row_;
  }
}

void VtScreenBuffer::reverse_index() {
  if (cur_row_ == scroll_top_) {
    scroll_down_region(1);
  } else if (cur_row_ > 0) {
    --cur_row_;
  }
}

void VtScreenBuffer::scroll_up_region(std::uint32_t n, bool to_scrollback, bool blank_new_rows) {
  if (n == 0) return;
  Screen& s = active();
  const std::size_t height = scroll_bottom_ - scroll_top_ + 1;
  const std::size_t k = std::min<std::size_t>(n, height);
  const bool keep = to_scrollback && keeps_scrollback();
  const auto first = s.begin() + scroll_top_;
  const auto end = s.begin() + scroll_bottom_ + 1;
  if (k == 1) {
    // A line feed at the bottom, once per line of output: moving the rows up costs half
    // of what std::rotate's swaps do.
    VtRow top = std::move(*first);
    std::move(first + 1, end, first);
    *(end - 1) = std::move(top);
  } else {
    std::rotate(first, first + static_cast<std::ptrdiff_t>(k), end);
  }
  const VtCell blank = erase_blank();
  for (std::size_t i = scroll_bottom_ + 1 - k; i <= scroll_bottom_; ++i) {
    VtRow& r = s[i];
    if (keep) scrollback_.push(r);
    if (blank_new_rows || r.size() != cols_) blank_row(r, cols_, blank);
  }
}

void VtScreenBuffer::scroll_down_region(std::uint32_t n) {
  if (n == 0) return;
  Screen& s = active();
  const std::size_t height = scroll_bottom_ - scroll_top_ + 1;
  const std::size_t k = std::min<std::size_t>(n, height);
  const auto first = s.begin() + scroll_top_;
  const auto end = s.begin() + scroll_bottom_ + 1;
  std::rotate(first, end - static_cast<std::ptrdiff_t>(k), end);
  const VtCell blank = erase_blank();
  for (std::size_t i = scroll_top_; i < scroll_top_ + k; ++i) blank_row(s[i], cols_, blank);
}

void VtScreenBuffer::finish_osc(VtFeedEvents& ev) {
  std::string payload = std::move(osc_);
  osc_.clear();
  if (!wevi_proto::unicode::is_valid_utf8(payload)) return;
  const std::size_t semi = payload.find(';');
  if (semi == std::string::npos) return;
  const std::string_view code = wevi_proto::unicode::trim_white_space(std::string_view(payload).substr(0, semi));
  const std::string_view value = std::string_view(payload).substr(semi + 1);
  if (code == "0" || code == "2") {
    title_ = std::string(first_chars(value, kTitleChars));
    ev.title = title_;
  } else if (code == "7") {
    std::string_view dir = value;
    if (dir.starts_with("file://")) {
      const std::size_t slash = dir.find('/', 7);
      if (slash != std::string_view::npos) dir = dir.substr(slash);
    }
    dir = first_chars(dir, kCwdChars);
    if (!dir.empty()) {
      cwd_ = std::string(dir);
      ev.cwd = cwd_;
    }
  } else if (code == "52") {
    const std::size_t sel = value.find(';');
    if (sel == std::string_view::npos) return;
    const std::string_view data = wevi_proto::unicode::trim_white_space(value.substr(sel + 1));
    if (!data.empty() && data != "?" && data.size() <= kMaxOscBytes) ev.clipboard = std::string(data);
  }
}

void VtScreenBuffer::save_cursor() {
  SavedCursor& slot = alt_active_ ? saved_alt_ : saved_primary_;
  slot = {cur_row_, cur_col_, pen_};
}

void VtScreenBuffer::restore_cursor() {
  const SavedCursor& slot = alt_active_ ? saved_alt_ : saved_primary_;
  cur_row_ = std::min<std::uint16_t>(slot.row, rows_ - 1);
  cur_col_ = std::min<std::uint16_t>(slot.col, cols_ - 1);
  pen_ = slot.pen;
  wrap_pending_ = false;
}

void VtScreenBuffer::enter_alt() {
  if (alt_active_) return;
  alt_active_ = true;
  for (auto& r : alt_) r.assign(cols_, kDefaultBlank);
  cur_row_ = cur_col_ = 0;
  wrap_pending_ = false;
}

void VtScreenBuffer::leave_alt() {
  if (!alt_active_) return;
  alt_active_ = false;
  wrap_pending_ = false;
}

void VtScreenBuffer::set_private_mode(std::uint16_t mode, bool set) {
  switch (mode) {
    case 1:
      app_cursor_ = set;
      break;
    case 25:
      cursor_visible_ = set;
      break;
    case 47:
    case 1047:
      set ? enter_alt() : leave_alt();
      break;
    case 1049:
      if (set) {
        if (alt_active_) break;
        saved_primary_ = {cur_row_, cur_col_, pen_};
        enter_alt();
      } else if (alt_active_) {
        leave_alt();
        cur_row_ = std::min<std::uint16_t>(saved_primary_.row, rows_ - 1);
        cur_col_ = std::min<std::uint16_t>(saved_primary_.col, cols_ - 1);
        pen_ = saved_primary_.pen;
      }
      break;
    case 2004:
      bracketed_paste_ = set;
      break;
    default:
      break;
  }
}

void VtScreenBuffer::apply_sgr(const std::uint16_t* p, std::size_t n, bool empty) {
  if (empty) {
    pen_ = {};
    return;
  }
  for (std::size_t i = 0; i < n;) {
    const std::uint16_t v = p[i];
    if (v == 38 || v == 48) {
      VtColor& target = v == 38 ? pen_.fg : pen_.bg;
      const std::size_t more = n - i - 1;
      if (more >= 2 && p[i + 1] == 5) {
        target = VtColor::indexed(static_cast<std::uint8_t>(std::min<std::uint16_t>(p[i + 2], 255)));
        i += 3;
      } else if (more >= 4 && p[i + 1] == 2) {
        target = VtColor::rgb(static_cast<std::uint8_t>(std::min<std::uint16_t>(p[i + 2], 255)),
                              static_cast<std::uint8_t>(std::min<std::uint16_t>(p[i + 3], 255)),
                              static_cast<std::uint8_t>(std::min<std::uint16_t>(p[i + 4], 255)));
        i += 5;
      } else {
        i += 1;
      }
      continue;
    }
    switch (v) {
      case 0:
        pen_ = {};
        break;
      case 1:
        pen_.flags |= kBold;
        break;
      case 2:
        pen_.flags |= kDim;
        break;
      case 3:
        pen_.flags |= kItalic;
        break;
      case 4:
        pen_.flags |= kUnderline;
        break;
      case 7:
        pen_.flags |= kInverse;
        break;
      case 22:
        pen_.flags &= static_cast<std::uint8_t>(~(kBold | kDim));
        break;
      case 23:
        pen_.flags &= static_cast<std::uint8_t>(~kItalic);
        break;
      case 24:
        pen_.flags &= static_cast<std::uint8_t>(~kUnderline);
        break;
      case 27:
        pen_.flags &= static_cast<std::uint8_t>(~kInverse);
        break;
      case 39:
        pen_.fg = {};
        break;
      case 49:
        pen_.bg = {};
        break;
      default:
        if (v >= 30 && v <= 37) pen_.fg = VtColor::indexed(static_cast<std::uint8_t>(v - 30));
        if (v >= 40 && v <= 47) pen_.bg = VtColor::indexed(static_cast<std::uint8_t>(v - 40));
        if (v >= 90 && v <= 97) pen_.fg = VtColor::indexed(static_cast<std::uint8_t>(v - 82));
        if (v >= 100 && v <= 107) pen_.bg = VtColor::indexed(static_cast<std::uint8_t>(v - 92));
        break;
    }
    ++i;
  }
}

void VtScreenBuffer::dispatch_csi(std::uint8_t final_byte) {
  // Parameters: pieces split at ';' and ':', non-digits trimmed from both ends.
  std::uint16_t params[kMaxCsiParams];
  std::size_t count = 0;
  const bool empty = csi_params_.empty();
  if (!empty) {
    std::string_view rest = csi_params_;
    while (count < kMaxCsiParams) {
      const std::size_t cut = rest.find_first_of(";:");
      std::string_view piece = rest.substr(0, cut);
      while (!piece.empty() && (piece.front() < '0' || piece.front() > '9')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() < '0' || piece.back() > '9')) piece.remove_suffix(1);
      std::uint32_t value = 0;
      if (!piece.empty()) {
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (ec != std::errc() || ptr != piece.data() + piece.size()) value = 0;
      }
      params[count++] = static_cast<std::uint16_t>(std::min<std::uint32_t>(value, 65535));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  const auto has = [&](std::size_t i) { return i < count; };
  const auto N = [&](std::size_t i) -> std::uint32_t { return has(i) && params[i] != 0 ? params[i] : 1; };
  const auto Z = [&](std::size_t i) -> std::uint32_t { return has(i) && params[i] != 0 ? params[i] - 1u : 0; };

  if (csi_marker_ == '?') {
    if ((final_byte == 'h' || final_byte == 'l') && count > 0) {
      for (std::size_t i = 0; i < count; ++i) set_private_mode(params[i], final_byte == 'h');
    }
    return;
  }
  if (csi_marker_ != 0) return;

  Screen& s = active();
  VtRow& line = s[cur_row_];
  const VtCell blank = erase_blank();
  switch (final_byte) {
    case '@': {
      const std::size_t k = std::min<std::size_t>(N(0), cols_ - cur_col_);
      std::copy_backward(line.begin() + cur_col_, line.end() - static_cast<std::ptrdiff_t>(k), line.end());
      std::fill_n(line.begin() + cur_col_, k, blank);
      repair_wide_halves(line, blank);
      break;
    }
    case 'A': {
      wrap_pending_ = false;
      const std::uint32_t floor = cur_row_ >= scroll_top_ ? scroll_top_ : 0;
      cur_row_ = static_cast<std::uint16_t>(std::max<std::int64_t>(std::int64_t{cur_row_} - N(0), floor));
      break;
    }
    case 'B': {
      wrap_pending_ = false;
      const std::uint32_t ceil = cur_row_ <= scroll_bottom_ ? scroll_bottom_ : rows_ - 1u;
      cur_row_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(cur_row_ + N(0), ceil));
      break;
    }
    case 'C':
      wrap_pending_ = false;
      cur_col_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(cur_col_ + N(0), cols_ - 1u));
      break;
    case 'D':
      wrap_pending_ = false;
      cur_col_ = static_cast<std::uint16_t>(std::max<std::int64_t>(std::int64_t{cur_col_} - N(0), 0));
      break;
    case 'E':
      wrap_pending_ = false;
      cur_col_ = 0;
      cur_row_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(cur_row_ + N(0), rows_ - 1u));
      break;
    case 'F':
      wrap_pending_ = false;
      cur_col_ = 0;
      cur_row_ = static_cast<std::uint16_t>(std::max<std::int64_t>(std::int64_t{cur_row_} - N(0), 0));
      break;
    case 'G':
    case '`':
      wrap_pending_ = false;
      cur_col_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(Z(0), cols_ - 1u));
      break;
    case 'H':
    case 'f':
      wrap_pending_ = false;
      cur_row_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(Z(0), rows_ - 1u));
      cur_col_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(Z(1), cols_ - 1u));
      break;
    case 'J': {
      wrap_pending_ = false;
      const std::uint32_t mode = has(0) ? params[0] : 0;
      if (mode == 0) {
        std::fill(line.begin() + cur_col_, line.end(), blank);
        for (std::size_t r = cur_row_ + 1u; r < rows_; ++r) std::fill(s[r].begin(), s[r].end(), blank);
      } else if (mode == 1) {
        for (std::size_t r = 0; r < cur_row_; ++r) std::fill(s[r].begin(), s[r].end(), blank);
        std::fill(line.begin(), line.begin() + cur_col_ + 1, blank);
      } else if (mode == 2 || mode == 3) {
        for (auto& r : s) std::fill(r.begin(), r.end(), blank);
        if (mode == 3 && !alt_active_) scrollback_.clear();
      }
      repair_wide_halves(line, blank);
      break;
    }
    case 'K': {
      wrap_pending_ = false;
      const std::uint32_t mode = has(0) ? params[0] : 0;
      if (mode == 0) std::fill(line.begin() + cur_col_, line.end(), blank);
      if (mode == 1) std::fill(line.begin(), line.begin() + cur_col_ + 1, blank);
      if (mode == 2) std::fill(line.begin(), line.end(), blank);
      repair_wide_halves(line, blank);
      break;
    }
    case 'L':
    case 'M': {
      if (cur_row_ < scroll_top_ || cur_row_ > scroll_bottom_) break;
      const std::size_t k = std::min<std::size_t>(N(0), scroll_bottom_ - cur_row_ + 1u);
      const auto first = s.begin() + cur_row_;
      const auto end = s.begin() + scroll_bottom_ + 1;
      if (final_byte == 'L') {
        std::rotate(first, end - static_cast<std::ptrdiff_t>(k), end);
        for (std::size_t i = 0; i < k; ++i) s[cur_row_ + i].assign(cols_, blank);
      } else {
        std::rotate(first, first + static_cast<std::ptrdiff_t>(k), end);
        for (std::size_t i = scroll_bottom_ + 1u - k; i <= scroll_bottom_; ++i) s[i].assign(cols_, blank);
      }
      break;
    }
    case 'P': {
      const std::size_t k = std::min<std::size_t>(N(0), cols_ - cur_col_);
      std::copy(line.begin() + cur_col_ + static_cast<std::ptrdiff_t>(k), line.end(), line.begin() + cur_col_);
      std::fill(line.end() - static_cast<std::ptrdiff_t>(k), line.end(), blank);
      repair_wide_halves(line, blank);
      break;
    }
    case 'S':
      scroll_up_region(N(0), false);
      break;
    case 'T':
      scroll_down_region(N(0));
      break;
    case 'X': {
      const std::size_t end = std::min<std::size_t>(std::size_t{cur_col_} + N(0), cols_);
      std::fill(line.begin() + cur_col_, line.begin() + static_cast<std::ptrdiff_t>(end), blank);
      repair_wide_halves(line, blank);
      break;
    }
    case 'd':
      wrap_pending_ = false;
      cur_row_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(Z(0), rows_ - 1u));
      break;
    case 'm':
      apply_sgr(params, count, empty);
      break;
    case 'r': {
      std::uint32_t top = std::min<std::uint32_t>(Z(0), rows_ - 1u);
      std::uint32_t bottom = std::min<std::uint32_t>((has(1) && params[1] != 0 ? params[1] : rows_) - 1u, rows_ - 1u);
      if (top >= bottom) top = 0, bottom = rows_ - 1u;
      scroll_top_ = static_cast<std::uint16_t>(top);
      scroll_bottom_ = static_cast<std::uint16_t>(bottom);
      cur_row_ = cur_col_ = 0;
      wrap_pending_ = false;
      break;
    }
    case 's':
      save_cursor();
      break;
    case 'u':
      restore_cursor();
      break;
    default:
      break;
  }
}

void VtScreenBuffer::resize(std::uint16_t cols, std::uint16_t rows) {
  cols = clamp_cols(cols);
  rows = clamp_rows(rows);
  if (cols == cols_ && rows == rows_) return;
  for (Screen* s : {&primary_, &alt_}) {
    for (auto& r : *s) {
      r.resize(cols, kDefaultBlank);
      repair_wide_halves(r, kDefaultBlank);
    }
    s->resize(rows, VtRow(cols, kDefaultBlank));
  }
  cols_ = cols;
  rows_ = rows;
  scroll_top_ = 0;
  scroll_bottom_ = rows - 1;
  cur_row_ = std::min<std::uint16_t>(cur_row_, rows - 1);
  cur_col_ = std::min<std::uint16_t>(cur_col_, cols - 1);
  wrap_pending_ = false;
}

void emit_style_diff(const VtStyle& style, std::string& out) {
  if (style == VtStyle{}) {
    out += "\x1b[0m";
    return;
  }
  out += "\x1b[0";
  static constexpr std::pair<std::uint8_t, const char*> kFlags[] = {
      {kBold, ";1"}, {kDim, ";2"}, {kItalic, ";3"}, {kUnderline, ";4"}, {kInverse, ";7"}};
  for (const auto& [bit, text] : kFlags)
    if (style.flags & bit) out += text;
  const auto color = [&](const VtColor& c, unsigned base, const char* extended) {
    if (c.kind == VtColor::Kind::Indexed) {
      out.push_back(';');
      if (c.r < 8) {
        append_number(base + c.r, out);
      } else if (c.r < 16) {
        append_number(base + 52 + c.r, out);
      } else {
        out += extended;
        out += ";5;";
        append_number(c.r, out);
      }
    } else if (c.kind == VtColor::Kind::Rgb) {
      out.push_back(';');
      out += extended;
      out += ";2;";
      append_number(c.r, out);
      out.push_back(';');
      append_number(c.g, out);
      out.push_back(';');
      append_number(c.b, out);
    }
  };
  color(style.fg, 30, "38");
  color(style.bg, 40, "48");
  out.push_back('m');
}

namespace {

bool is_trailing_blank(const VtCell& c) { return c.ch == U' ' && c.style == VtStyle{}; }

void emit_row_ansi(const VtRow& row, VtStyle& last, std::string& out) {
  std::size_t end = row.size();
  while (end > 0 && is_trailing_blank(row[end - 1])) --end;
  for (std::size_t i = 0; i < end; ++i) {
    const VtCell& c = row[i];
    if (c.width == 0) continue;
    if (!(c.style == last)) {
      emit_style_diff(c.style, out);
      last = c.style;
    }
    wevi_proto::unicode::append_utf8(c.ch, out);
  }
}

std::string row_to_plain_line(const VtRow& row) {
  std::string line;
  for (const VtCell& c : row)
    if (c.width != 0) wevi_proto::unicode::append_utf8(c.ch, line);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

std::string VtScreenBuffer::serialize_ansi_snapshot() const {
  std::string out;
  out.reserve(std::size_t{cols_} * rows_ * 3 + 512);
  out += "\x1b[0m\x1b[?25l";
  if (!alt_active_ && !scrollback_.empty()) {
    out += "\x1b[2J\x1b[H";
    VtStyle last;
    const std::size_t take = std::min(kSnapshotScrollback, scrollback_.size());
    for (std::size_t i = scrollback_.size() - take; i < scrollback_.size(); ++i) {
      emit_row_ansi(scrollback_[i], last, out);
      // A coloured background would fill the row the line feed opens in the viewer.
      if (last.bg != VtColor{}) {
        out += "\x1b[0m";
        last = {};
      }
      out += "\r\n";
    }
    out += "\x1b[0m";
    out.append(rows_ - 1u, '\n');
  }
  out += alt_active_ ? "\x1b[?1049h" : "\x1b[?1049l";
  out += bracketed_paste_ ? "\x1b[?2004h" : "\x1b[?2004l";
  out += app_cursor_ ? "\x1b[?1h" : "\x1b[?1l";
  if (!title_.empty()) {
    out += "\x1b]0;";
    out += title_;
    out.push_back('\x07');
  }
  const Screen& s = active();
  for (unsigned m = 1; m <= rows_; ++m) {
    out += "\x1b[";
    append_number(m, out);
    out += ";1H\x1b[0m\x1b[2K";
    VtStyle last;
    emit_row_ansi(s[m - 1], last, out);
  }
  out += "\x1b[0m";
  emit_style_diff(pen_, out);
  // What the next bytes of the session rely on: a narrowed scroll region and the
  // line-drawing character sets (the region is set before the cursor, which it homes).
  if (scroll_top_ != 0 || scroll_bottom_ != rows_ - 1) {
    out += "\x1b[";
    append_number(scroll_top_ + 1u, out);
    out.push_back(';');
    append_number(scroll_bottom_ + 1u, out);
    out.push_back('r');
  }
  if (g0_ == VtCharset::DecGraphics) out += "\x1b(0";
  if (g1_ == VtCharset::DecGraphics) out += "\x1b)0";
  if (shift_g1_) out.push_back('\x0e');
  out += "\x1b[";
  append_number(cur_row_ + 1u, out);
  out.push_back(';');
  append_number(cur_col_ + 1u, out);
  out.push_back('H');
  if (cursor_visible_) out += "\x1b[?25h";
  return out;
}

std::string VtScreenBuffer::render_plain_text(std::size_t max_scrollback_rows) const {
  std::vector<std::string> lines;
  if (max_scrollback_rows > 0 && !alt_active_) {
    const std::size_t take = std::min(max_scrollback_rows, scrollback_.size());
    for (std::size_t i = scrollback_.size() - take; i < scrollback_.size(); ++i)
      lines.push_back(row_to_plain_line(scrollback_[i]));
  }
  for (const VtRow& r : active()) lines.push_back(row_to_plain_line(r));
  while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace wevi_zivara::pty::vt
