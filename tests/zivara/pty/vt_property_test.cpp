// Property: whatever bytes a mirror was fed, its snapshot fed to a fresh mirror of the same
// size gives the same grid, pen, cursor and modes, and the scrollback it carries. Random
// streams are built from the sequence families real programs send, plus raw noise.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "zivara/pty/vt.hpp"

namespace {

namespace vt = wevi_zivara::pty::vt;
using vt::VtScreenBuffer;

class StreamMaker {
 public:
  explicit StreamMaker(std::uint32_t seed) : rng_(seed) {}

  std::string make(std::size_t tokens) {
    std::string out;
    for (std::size_t i = 0; i < tokens; ++i) token(out);
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string num(int max) { return std::to_string(pick(max + 1)); }

  void token(std::string& out) {
    static const char* kText[] = {
        "hello",    "x",    " ",    "wide\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80", "e\xcc\x81", "\xc3\xa9",
        "\xd2\x83", "\xff", "\xc3", "0123456789abcdefghij"};
    static const char* kControls[] = {"\r", "\n", "\r\n", "\t", "\b", "\a", "\x0e", "\x0f", "\x0b", "\x0c"};
    static const char* kFinals = "@ABCDEFGHJKLMPSTXdfr`msu";
    static const char* kModes[] = {"1", "25", "47", "1047", "1049", "2004", "7", "1;25"};
    switch (pick(12)) {
      case 0:
      case 1:
      case 2:
        out += kText[pick(std::size(kText))];
        break;
      case 3:
        out += kControls[pick(std::size(kControls))];
        break;
      case 4: {  // a CSI with up to three parameters
        out += "\x1b[";
        for (int n = pick(4), k = 0; k < n; ++k) out += (k ? ";" : "") + num(pick(2) ? 30 : 300);
        out.push_back(kFinals[pick(24)]);
        break;
      }
      case 5: {  // SGR with colours
        static const char* kSgr[] = {"1", "2", "3", "4", "7", "22", "27", "31", "42", "95", "104", "39", "49", "0"};
        out += "\x1b[";
        out += kSgr[pick(std::size(kSgr))];
        if (pick(2)) out += ";38;5;" + num(255);
        if (pick(3) == 0) out += ";48;2;" + num(255) + ";" + num(255) + ";" + num(255);
        out += "m";
        break;
      }
      case 6:
        out += std::string("\x1b[?") + kModes[pick(std::size(kModes))] + (pick(2) ? "h" : "l");
        break;
      case 7: {
        static const char* kEsc[] = {
            "\x1b"
            "7",
            "\x1b"
            "8",
            "\x1b"
            "D",
            "\x1b"
            "E",
            "\x1b"
            "M",
            "\x1b(0",
            "\x1b(B",
            "\x1b)0",
            "\x1b)B",
            "\x1b=",
            "\x1b"
            "c"};
        // RIS rarely, so that streams build up state.
        const int i = pick(std::size(kEsc));
        if (i != 10 || pick(20) == 0) out += kEsc[i];
        break;
      }
      case 8:
        out += "\x1b]" + std::string(pick(2) ? "2" : "0") + ";title " + num(99) + (pick(2) ? "\x07" : "\x1b\\");
        break;
      case 9:
        out += "\x1b[" + num(30) + ";" + num(30) + "r";
        break;
      case 10:
        out += "\x1b[" + num(30) + ";" + num(30) + "H";
        break;
      default:
        for (int n = pick(6); n > 0; --n) out.push_back(static_cast<char>(pick(256)));
        break;
    }
  }

  std::mt19937 rng_;
};

void expect_same_state(const VtScreenBuffer& a, const VtScreenBuffer& b) {
  ASSERT_EQ(a.rows(), b.rows());
  for (std::uint16_t r = 0; r < a.rows(); ++r) {
    for (std::uint16_t c = 0; c < a.cols(); ++c) {
      ASSERT_EQ(a.cell(r, c), b.cell(r, c)) << "row " << r << " col " << c;
    }
  }
  EXPECT_EQ(a.pen(), b.pen());
  EXPECT_EQ(a.cursor_row(), b.cursor_row());
  EXPECT_EQ(a.cursor_col(), b.cursor_col());
  EXPECT_EQ(a.alt_screen_active(), b.alt_screen_active());
  EXPECT_EQ(a.cursor_visible(), b.cursor_visible());
  EXPECT_EQ(a.bracketed_paste(), b.bracketed_paste());
  EXPECT_EQ(a.app_cursor_keys(), b.app_cursor_keys());
  EXPECT_EQ(a.title(), b.title());
  EXPECT_EQ(a.scroll_top(), b.scroll_top());
  EXPECT_EQ(a.scroll_bottom(), b.scroll_bottom());
  EXPECT_EQ(a.charset_g0(), b.charset_g0());
  EXPECT_EQ(a.charset_g1(), b.charset_g1());
  EXPECT_EQ(a.shifted_to_g1(), b.shifted_to_g1());
}

// A scrollback row as the viewer receives it: trailing default blanks are not sent.
vt::VtRow trimmed(vt::VtRow row) {
  while (!row.empty() && row.back().ch == U' ' && row.back().style == vt::VtStyle{}) row.pop_back();
  return row;
}

TEST(VtProperty, SnapshotOfRandomStreamsRebuildsTheState) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    StreamMaker maker(seed);
    const std::uint16_t cols = static_cast<std::uint16_t>(10 + seed % 31);
    const std::uint16_t rows = static_cast<std::uint16_t>(4 + seed % 9);
    VtScreenBuffer original(cols, rows);
    original.feed(maker.make(400));
    VtScreenBuffer copy(cols, rows);
    copy.feed(original.serialize_ansi_snapshot());
    expect_same_state(original, copy);
    if (testing::Test::HasFatalFailure()) return;
    // The carried scrollback rows come first in the copy's scrollback.
    if (!original.alt_screen_active()) {
      const std::size_t carried = std::min(original.scrollback().size(), VtScreenBuffer::kSnapshotScrollback);
      ASSERT_GE(copy.scrollback().size(), carried);
      for (std::size_t i = 0; i < carried; ++i) {
        const vt::VtRow& row = original.scrollback()[original.scrollback().size() - carried + i];
        if (row.size() != cols) continue;  // rows of an earlier width wrap in the viewer
        EXPECT_EQ(trimmed(row), trimmed(copy.scrollback()[i])) << "scrollback row " << i;
      }
    }
  }
}

TEST(VtProperty, SplitPointsDoNotChangeTheResult) {
  for (std::uint32_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    StreamMaker maker(seed * 7919);
    const std::string stream = maker.make(300);
    VtScreenBuffer whole(30, 8), pieces(30, 8);
    whole.feed(stream);
    std::mt19937 rng(seed);
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 9)(rng);
      pieces.feed(std::string_view(stream).substr(at, n));
      at += n;
    }
    EXPECT_EQ(whole.serialize_ansi_snapshot(), pieces.serialize_ansi_snapshot());
    EXPECT_EQ(whole.render_plain_text(100), pieces.render_plain_text(100));
  }
}

}  // namespace
