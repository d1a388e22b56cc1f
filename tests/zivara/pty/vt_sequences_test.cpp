// The mirror's sequence families, case by case: what lands in the grid, where the cursor
// goes, which modes change, what the events report and how snapshots and plain text look.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zivara/pty/vt.hpp"

namespace {

namespace vt = wevi_zivara::pty::vt;
using vt::VtScreenBuffer;

struct ScreenCase {
  const char* name;
  std::string input;
  std::string plain;  // render_plain_text(0) of a 10 x 4 mirror
  int row, col;       // cursor afterwards
};

// 10 columns by 4 rows, the smallest screen.
const std::vector<ScreenCase> kScreenCases = {
    {"text and CR LF", "ab\r\ncd", "ab\ncd", 1, 2},
    {"LF keeps the column", "ab\ncd", "ab\n  cd", 1, 4},
    {"wrap is pending on the last column", "0123456789", "0123456789", 0, 9},
    {"the next character wraps", "0123456789x", "0123456789\nx", 1, 1},
    {"CR cancels the wrap", "0123456789\rx", "x123456789", 0, 1},
    {"cursor movement cancels the wrap", "0123456789\x1b[Dx", "01234567x9", 0, 9},
    {"BS stops at column 0", "\b\bab\b\b\bc", "cb", 0, 1},
    {"HT stops every 8 columns and at the edge", "a\tb\tc", "a       bc", 0, 9},
    {"C0 controls, SO/SI and DEL are not printed",
     "a\x01\x7f\x18\x1a"
     "b",
     "ab", 0, 2},
    {"é split across the two bytes", "\xc3\xa9", "\xc3\xa9", 0, 1},
    {"a broken sequence gives U+FFFD and the next byte",
     "\xc3"
     "A",
     "\xef\xbf\xbd"
     "A",
     0, 2},
    {"a lone C1 byte is U+FFFD", "\x9b", "\xef\xbf\xbd", 0, 1},
    {"overlong forms and surrogates are U+FFFD", "\xe0\x80\x80\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd", 0, 2},
    {"combining acute and variation selector are dropped", "e\xcc\x81\xef\xb8\x8f", "e", 0, 1},
    {"other combining marks take a cell", "a\xd2\x83", "a\xd2\x83", 0, 2},
    {"a wide character takes two cells",
     "\xe4\xb8\xad"
     "x",
     "\xe4\xb8\xadx", 0, 3},
    {"a wide character on the last column moves on", "012345678\xe4\xb8\xad", "012345678\n\xe4\xb8\xad", 1, 2},
    {"a narrow character over the right half blanks the left", "\xe4\xb8\xad\x1b[2Gx", " x", 0, 2},
    {"a narrow character over the left half blanks the right", "\xe4\xb8\xad\x1b[1Gx", "x", 0, 1},
    {"ECH over a left half blanks the right half", "\xe4\xb8\xadx\x1b[1G\x1b[X", "  x", 0, 0},
    {"DCH through a wide character leaves no half", "a\xe4\xb8\xadx\x1b[2G\x1b[P", "a x", 0, 1},
    {"EL from a right half blanks the left half", "a\xe4\xb8\xad\x1b[3G\x1b[K", "a", 0, 2},
    {"a wide character over a right half on the last column", "01234567\xe4\xb8\xad\x1b[10G\xe4\xb8\xad",
     "01234567\n\xe4\xb8\xad", 1, 2},
    {"CUP is 1-based and clamped", "\x1b[3;4Hx\x1b[99;99Hy", "\n\n   x\n         y", 3, 9},
    {"CUP without parameters homes", "ab\x1b[Hc", "cb", 0, 1},
    {"CUU, CUD, CUF, CUB by counts and clamped", "\x1b[3;5H\x1b[2A\x1b[3C\x1b[65535B\x1b[65535Cx", "\n\n\n         x",
     3, 9},
    {"CUB by a count stops at column 0", "\x1b[1;5H\x1b[65535Dx", "x", 0, 1},
    {"CUU stops at the region top from inside it", "\x1b[2;4r\x1b[3;1H\x1b[65535Ax", "\nx", 1, 1},
    {"CUD stops at the region bottom from inside it", "\x1b[1;2r\x1b[65535Bx", "\nx", 1, 1},
    {"CUD below the region goes to the last row", "\x1b[1;2r\x1b[3;1H\x1b[65535Bx", "\n\n\nx", 3, 1},
    {"CNL and CPL go to column 0", "\x1b[2;5H\x1b[Ea\x1b[2Fb", "b\n\na", 0, 1},
    {"CHA and VPA", "\x1b[5Gx\x1b[3dy", "    x\n\n     y", 2, 6},
    {"EL 0, 1, 2", "abcdef\x1b[3G\x1b[K\r\nabcdef\x1b[3G\x1b[1K\r\nabc\x1b[2K", "ab\n   def", 2, 3},
    {"ED 0 from the cursor", "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[J", "aaa\nb", 1, 1},
    {"ED 1 through the cursor", "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[1J", "\n  b\nccc", 1, 1},
    {"ED with an unknown mode does nothing", "aaa\x1b[7J", "aaa", 0, 3},
    {"ICH inserts blanks", "abcdef\x1b[2G\x1b[2@", "a  bcdef", 0, 1},
    {"DCH removes cells", "abcdef\x1b[2G\x1b[2P", "adef", 0, 1},
    {"ECH blanks cells", "abcdef\x1b[2G\x1b[2X", "a  def", 0, 1},
    {"IL inserts rows inside the region", "a\r\nb\r\nc\x1b[2;1H\x1b[L", "a\n\nb\nc", 1, 0},
    {"DL removes rows", "a\r\nb\r\nc\x1b[1;1H\x1b[M", "b\nc", 0, 0},
    {"IL outside the region does nothing", "a\r\nb\x1b[3;4r\x1b[1;1H\x1b[L", "a\nb", 0, 0},
    {"SU and SD scroll the region", "a\r\nb\r\nc\r\nd\x1b[S", "b\nc\nd", 3, 1},
    {"SD inserts at the top", "a\r\nb\x1b[2T", "\n\na\nb", 1, 1},
    {"RI at the top scrolls down", "a\x1b[HM\x1bMx", " x\nM", 0, 2},
    {"IND and NEL",
     "ab\x1b"
     "Dc\x1b"
     "Ed",
     "ab\n  c\nd", 2, 1},
    {"DECSTBM homes and LF scrolls only the region", "1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[3;1H\nx", "1\n3\nx\n4", 2, 1},
    {"DECSTBM with top >= bottom is the whole screen", "\x1b[3;2r\x1b[4;1H\nx", "\n\n\nx", 3, 1},
    {"DECSC and DECRC keep position and pen",
     "\x1b[2;3H\x1b"
     "7\x1b[Hz\x1b"
     "8y",
     "z\n  y", 1, 3},
    {"SCOSC and SCORC", "\x1b[2;3H\x1b[s\x1b[H\x1b[uy", "\n  y", 1, 3},
    {"a sequence cut by a control is dropped",
     "\x1b[3\x01H"
     "a",
     "Ha", 0, 2},
    {"ESC inside CSI restarts", "\x1b[3\x1b[2Ga", " a", 0, 2},
    {"unknown finals and markers are ignored", "\x1b[>4;1m\x1b[=c\x1b[5n\x1b[?25qa", "a", 0, 1},
    {"charset designators swallow one byte", "\x1b(Bx\x1b#8y", "xy", 0, 2},
    {"DEC graphics on G0 draw lines", "\x1b(0lqk\x1b(Bq", "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90q", 0, 4},
    {"DEC graphics on G1 with SO and SI", "\x1b)0\x0eqx\x0fq", "\xe2\x94\x80\xe2\x94\x82q", 0, 3},
    {"RIS resets the character sets",
     "\x1b(0\x1b"
     "cq",
     "q", 0, 1},
    {"DCS payload is text", "\x1bPzz\x1b\\", "zz", 0, 2},
};

class ScreenCases : public testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenCases, GridAndCursor) {
  const ScreenCase& c = GetParam();
  VtScreenBuffer m(10, 4);
  m.feed(c.input);
  EXPECT_EQ(m.render_plain_text(0), c.plain);
  EXPECT_EQ(m.cursor_row(), c.row);
  EXPECT_EQ(m.cursor_col(), c.col);
  // The same bytes one at a time give the same screen.
  VtScreenBuffer split(10, 4);
  for (char b : c.input) split.feed(std::string_view(&b, 1));
  EXPECT_EQ(split.render_plain_text(0), c.plain);
  EXPECT_EQ(split.cursor_row(), c.row);
  EXPECT_EQ(split.cursor_col(), c.col);
}

INSTANTIATE_TEST_SUITE_P(Families, ScreenCases, testing::ValuesIn(kScreenCases), [](const auto& info) {
  std::string name;
  for (char ch : std::string(info.param.name)) name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return name;
});

TEST(VtMirror, SizesAreClamped) {
  EXPECT_EQ(VtScreenBuffer(0, 0).cols(), 10);
  EXPECT_EQ(VtScreenBuffer(0, 0).rows(), 4);
  EXPECT_EQ(VtScreenBuffer(1000, 1000).cols(), 500);
  EXPECT_EQ(VtScreenBuffer(1000, 1000).rows(), 240);
  VtScreenBuffer m(20, 5);
  m.resize(5, 2);
  EXPECT_EQ(m.cols(), 10);
  EXPECT_EQ(m.rows(), 4);
}

TEST(VtMirror, ResizeCutsPadsAndKeepsTheCursorInside) {
  VtScreenBuffer m(20, 6);
  m.feed("0123456789abcdefghij\r\nrow2\x1b[2;5r\x1b[6;20Hz");
  const std::string before = m.serialize_ansi_snapshot();
  m.resize(20, 6);  // same size: nothing happens
  EXPECT_EQ(m.serialize_ansi_snapshot(), before);
  m.resize(12, 4);
  EXPECT_EQ(m.render_plain_text(0), "0123456789ab\nrow2");
  EXPECT_EQ(m.cursor_row(), 3);
  EXPECT_EQ(m.cursor_col(), 11);
  EXPECT_EQ(m.scroll_top(), 0);
  EXPECT_EQ(m.scroll_bottom(), 3);
  EXPECT_TRUE(m.scrollback().empty());  // rows cut at the bottom are gone, not kept
  m.resize(15, 5);
  EXPECT_EQ(m.row(4).size(), 15u);
  EXPECT_EQ(m.render_plain_text(0), "0123456789ab\nrow2");
}

TEST(VtMirror, ScrollbackTakesLinesLeavingARegionThatStartsAtTheTop) {
  VtScreenBuffer m(10, 4);
  m.feed("a\r\nb\r\nc\r\nd\r\ne");  // one line leaves the whole screen
  ASSERT_EQ(m.scrollback().size(), 1u);
  EXPECT_EQ(m.render_plain_text(5), "a\nb\nc\nd\ne");
  m.feed("\x1b[1;3r\x1b[3;1H\nf");  // region 0..2 above a status line
  EXPECT_EQ(m.scrollback().size(), 2u);
  m.feed("\x1b[2;4r\x1b[4;1H\n");           // region starting lower
  m.feed("\x1b[r\x1b[S\x1b[M\x1b[H\x1bM");  // CSI S, DL, RI at the top
  EXPECT_EQ(m.scrollback().size(), 2u);
  m.feed("\x1b[?1049h\x1b[4;1H\n\n\n");  // the alternate screen keeps nothing
  EXPECT_EQ(m.scrollback().size(), 2u);
  m.feed("\x1b[?1049l\x1b[2J");  // ED 2 keeps the scrollback
  EXPECT_EQ(m.scrollback().size(), 2u);
  m.feed("\x1b[?1049h\x1b[3J\x1b[?1049l");  // ED 3 on the alternate screen only clears it
  EXPECT_EQ(m.scrollback().size(), 2u);
  m.feed("\x1b[3J");
  EXPECT_TRUE(m.scrollback().empty());
}

TEST(VtMirror, ScrollbackKeepsTheNewest3000Rows) {
  VtScreenBuffer m(10, 4);
  std::string lines;
  for (int i = 0; i < 3004; ++i) lines += std::to_string(i) + "\r\n";
  m.feed(lines);
  ASSERT_EQ(m.scrollback().size(), 3000u);
  EXPECT_EQ(m.render_plain_text(3000).substr(0, 2), "1\n");  // lines 0 .. 3004 - 3 - 3000 dropped
  EXPECT_EQ(m.scrollback().front()[0].ch, U'1');
}

TEST(VtMirror, AlternateScreenEntersOnceAndRestoresTheClampedCursor) {
  VtScreenBuffer m(20, 10);
  m.feed("primary\x1b[9;15H\x1b[1;31m\x1b[?1049hALT");
  EXPECT_TRUE(m.alt_screen_active());
  EXPECT_EQ(m.cursor_row(), 0);
  m.feed("\x1b[?1049h");  // a second set changes nothing
  EXPECT_EQ(m.render_plain_text(0), "ALT");
  m.feed("\x1b[0m");
  m.resize(12, 5);
  m.feed("\x1b[?1049l");
  EXPECT_FALSE(m.alt_screen_active());
  EXPECT_EQ(m.render_plain_text(0), "primary");
  EXPECT_EQ(m.cursor_row(), 4);
  EXPECT_EQ(m.cursor_col(), 11);
  EXPECT_EQ(m.pen().fg, vt::VtColor::indexed(1));
  m.feed("\x1b[?47hx\x1b[?47l");  // 47 leaves the cursor where it is
  EXPECT_EQ(m.cursor_col(), 1);
  EXPECT_EQ(m.render_plain_text(0), "primary");
}

TEST(VtMirror, ModesFollowTheirSequences) {
  VtScreenBuffer m(10, 4);
  m.feed("\x1b[?25l\x1b[?2004h\x1b[?1h");
  EXPECT_FALSE(m.cursor_visible());
  EXPECT_TRUE(m.bracketed_paste());
  EXPECT_TRUE(m.app_cursor_keys());
  m.feed("\x1b[?25;2004;1h\x1b[?2004;1l");
  EXPECT_TRUE(m.cursor_visible());
  EXPECT_FALSE(m.bracketed_paste());
  EXPECT_FALSE(m.app_cursor_keys());
  m.feed("\x1b[?h\x1b[?25x\x1b[25l");  // no parameters, other finals, no marker: ignored
  EXPECT_TRUE(m.cursor_visible());
}

struct SgrCase {
  const char* input;
  vt::VtStyle pen;
};

TEST(VtMirror, SgrTable) {
  using vt::VtColor;
  const std::vector<SgrCase> cases = {
      {"\x1b[1;2;3;4;7m", {{}, {}, vt::kBold | vt::kDim | vt::kItalic | vt::kUnderline | vt::kInverse}},
      {"\x1b[1;2;3;4;7;22;23;24;27m", {}},
      {"\x1b[31;42m", {VtColor::indexed(1), VtColor::indexed(2), 0}},
      {"\x1b[91;102m", {VtColor::indexed(9), VtColor::indexed(10), 0}},
      {"\x1b[38;5;196;48;5;300m", {VtColor::indexed(196), VtColor::indexed(255), 0}},
      {"\x1b[38:5:196m", {VtColor::indexed(196), {}, 0}},
      {"\x1b[38;2;1;2;3;48;2;999;5;6m", {VtColor::rgb(1, 2, 3), VtColor::rgb(255, 5, 6), 0}},
      {"\x1b[31m\x1b[38;5m", {VtColor::indexed(1), {}, 0}},  // missing index: 38 skipped, 5 ignored
      {"\x1b[31;41m\x1b[39;49m", {}},
      {"\x1b[1;31m\x1b[m", {}},
      {"\x1b[1;31m\x1b[0m", {}},
      {"\x1b[5;8;9;21;53m", {}},
      {"\x1b[1;m", {}},  // "1;" is 1 then 0
  };
  for (const auto& c : cases) {
    VtScreenBuffer m(10, 4);
    m.feed(c.input);
    EXPECT_EQ(m.pen(), c.pen) << testing::PrintToString(std::string(c.input));
  }
}

TEST(VtMirror, ErasedCellsTakeThePenBackground) {
  VtScreenBuffer m(10, 4);
  m.feed("abc\x1b[1;31;44m\x1b[1G\x1b[K");
  const vt::VtCell& c = m.cell(0, 0);
  EXPECT_EQ(c.ch, U' ');
  EXPECT_EQ(c.style, (vt::VtStyle{{}, vt::VtColor::indexed(4), 0}));
  m.feed("\n");  // a scrolled-in row too
  m.feed("\x1b[4;1H\n");
  EXPECT_EQ(m.cell(3, 5).style.bg, vt::VtColor::indexed(4));
}

TEST(VtMirror, ParametersBeyondTheLimitsAreClamped) {
  VtScreenBuffer m(10, 4);
  m.feed("\x1b[99999999999;4294967296H");  // unreadable pieces count as 0
  EXPECT_EQ(m.cursor_row(), 0);
  EXPECT_EQ(m.cursor_col(), 0);
  m.feed("\x1b[70000;70000H");
  EXPECT_EQ(m.cursor_row(), 3);
  EXPECT_EQ(m.cursor_col(), 9);
  // More than 128 parameter bytes: the rest is dropped, the sequence still ends.
  m.feed("\x1b[" + std::string(300, '1') + ";3Hx");  // only 128 bytes are kept: 0, 0
  EXPECT_EQ(m.render_plain_text(0), "x");
}

TEST(VtMirror, OscEvents) {
  VtScreenBuffer m(10, 4);
  auto ev = m.feed("\x1b]0;first\x07\x1b]2;second\x1b\\");
  EXPECT_EQ(ev.title, "second");
  EXPECT_EQ(m.title(), "second");
  ev = m.feed("\x1b]2;" + std::string(200, 'T') + "\x07");
  EXPECT_EQ(ev.title, std::string(160, 'T'));
  ev = m.feed("\x1b]0;\x07");
  EXPECT_EQ(ev.title, "");
  EXPECT_EQ(m.title(), "");
  ev = m.feed("\x1b]7;file://host/home/u\x07");
  EXPECT_EQ(ev.cwd, "/home/u");
  ev = m.feed("\x1b]7;file://host\x07");
  EXPECT_EQ(ev.cwd, "file://host");
  ev = m.feed("\x1b]7;\x07");
  EXPECT_FALSE(ev.cwd);
  EXPECT_EQ(m.cwd(), "file://host");
  ev = m.feed("\x1b]52;c;?\x07");
  EXPECT_FALSE(ev.clipboard);
  ev = m.feed("\x1b]52;c; aGk= \x07\x1b]52;nothing\x07");
  EXPECT_EQ(ev.clipboard, "aGk=");
  ev = m.feed("\x1b] 2 ;spaced code\x07\x1b]1;icon\x07\x1b]133;A\x07");
  EXPECT_EQ(ev.title, "spaced code");
  ev = m.feed("\x1b]2;bad \xff\x07");  // not UTF-8: dropped
  EXPECT_FALSE(ev.title);
  // ESC followed by another byte inside an OSC discards it and acts as that escape.
  ev = m.feed("\x1b]2;lost\x1b[2Gx");
  EXPECT_FALSE(ev.title);
  EXPECT_EQ(m.render_plain_text(0), " x");
  ev = m.feed("\a");
  EXPECT_TRUE(ev.bell);
  // An OSC split over calls.
  EXPECT_FALSE(m.feed("\x1b]2;par").title);
  EXPECT_EQ(m.feed("ts\x1b").title, std::nullopt);
  EXPECT_EQ(m.feed("\\").title, "parts");
  EXPECT_FALSE(m.feed("").bell);
}

TEST(VtMirror, RisReturnsToANewMirror) {
  VtScreenBuffer m(10, 4);
  m.feed("a\r\nb\r\nc\r\nd\r\ne\x1b]2;t\x07\x1b]7;/x\x07\x1b[?2004h\x1b[31m\x1b[2;3r");
  m.feed(
      "\x1b"
      "c");
  EXPECT_EQ(m.serialize_ansi_snapshot(), VtScreenBuffer(10, 4).serialize_ansi_snapshot());
  EXPECT_EQ(m.title(), "");
  EXPECT_EQ(m.cwd(), "");
}

TEST(VtMirror, SnapshotOfANewMirror) {
  std::string expected = "\x1b[0m\x1b[?25l\x1b[?1049l\x1b[?2004l\x1b[?1l";
  for (int m = 1; m <= 24; ++m) expected += "\x1b[" + std::to_string(m) + ";1H\x1b[0m\x1b[2K";
  expected += "\x1b[0m\x1b[0m\x1b[1;1H\x1b[?25h";
  EXPECT_EQ(VtScreenBuffer(80, 24).serialize_ansi_snapshot(), expected);
}

TEST(VtMirror, SnapshotParts) {
  VtScreenBuffer m(10, 4);
  m.feed("s1\r\ns2\r\n\x1b[1;31mred\x1b[0m \x1b[44m \x1b[0m\r\nx\r\ny\x1b]2;T\x07\x1b[?25l\x1b[38;5;200m");
  const std::string snap = m.serialize_ansi_snapshot();
  // Scrollback first, pushed into the viewer's history by rows - 1 line feeds.
  EXPECT_EQ(snap.find("\x1b[0m\x1b[?25l\x1b[2J\x1b[Hs1\r\n\x1b[0m\n\n\n\x1b[?1049l"), 0u) << snap;
  EXPECT_NE(snap.find("\x1b]0;T\x07"), std::string::npos);
  // Styles only where they change; a coloured blank is kept, trailing default blanks are not.
  EXPECT_NE(snap.find("\x1b[1;1H\x1b[0m\x1b[2Ks2\x1b[2;1H\x1b[0m\x1b[2K\x1b[0;1;31mred\x1b[0m \x1b[0;44m \x1b[3;1H"),
            std::string::npos)
      << snap;
  EXPECT_TRUE(snap.ends_with("\x1b[0m\x1b[0;38;5;200m\x1b[4;2H")) << snap;  // cursor stays hidden
}

TEST(VtMirror, EmitStyleDiffForms) {
  std::string out;
  vt::emit_style_diff({vt::VtColor::indexed(7), vt::VtColor::indexed(15), vt::kBold | vt::kInverse}, out);
  vt::emit_style_diff({vt::VtColor::rgb(1, 2, 3), vt::VtColor::indexed(16), 0}, out);
  EXPECT_EQ(out, "\x1b[0;1;7;37;107m\x1b[0;38;2;1;2;3;48;5;16m");
}

TEST(VtMirror, PlainText) {
  EXPECT_EQ(VtScreenBuffer(80, 24).render_plain_text(100), "");
  VtScreenBuffer m(10, 4);
  m.feed("old\r\n0123456789wrapped\t\r\n\r\n");
  EXPECT_EQ(m.render_plain_text(0), "0123456789\nwrapped");
  EXPECT_EQ(m.render_plain_text(10), "old\n0123456789\nwrapped");
  m.feed("\x1b[?1049hon alt");
  EXPECT_EQ(m.render_plain_text(10), "on alt");  // the argument is ignored on the alternate screen
}

}  // namespace

// Plain text is taken in runs that end at the first byte that is not printable ASCII,
// found 16 bytes at a time: the grid is the same as from feeding byte by byte, wherever
// in a block that byte falls.
TEST(VtMirror, PlainRunsEndAtTheFirstOtherByteWhereverItFalls) {
  const std::string text = " !09AZaz~ the quick brown fox jumps over it~ ";  // 0x20 and 0x7E at both ends
  const std::vector<std::pair<const char*, std::string>> stoppers = {
      {"CR LF", "\r\n"},
      {"unit separator", "\x1f"},
      {"DEL", "\x7f"},
      {"SGR", "\x1b[1;32m"},
      {"UTF-8 e acute", "\xc3\xa9"},
      {"C1 byte", "\x9b"},
      {"wide character", "\xe4\xb8\xad"},
  };
  for (const auto& [name, stopper] : stoppers) {
    for (std::size_t at = 0; at <= text.size(); ++at) {
      const std::string input = text.substr(0, at) + stopper + text.substr(at) + text;
      VtScreenBuffer whole(30, 6), bytewise(30, 6);
      whole.feed(input);
      for (char c : input) bytewise.feed(std::string_view(&c, 1));
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(at));
      ASSERT_EQ(whole.cursor_row(), bytewise.cursor_row());
      ASSERT_EQ(whole.cursor_col(), bytewise.cursor_col());
      ASSERT_EQ(whole.scrollback().size(), bytewise.scrollback().size());
      for (std::uint16_t r = 0; r < 6; ++r) ASSERT_EQ(whole.row(r), bytewise.row(r)) << "row " << r;
    }
  }
}

// A run of text that fills whole rows writes every cell of the rows it scrolls in, also
// of rows reused from a full scrollback that held wide, coloured characters.
TEST(VtMirror, RowsALongRunFillsHoldOnlyItsText) {
  VtScreenBuffer m(10, 4);
  std::string old_rows;
  for (std::size_t i = 0; i < VtScreenBuffer::kScrollbackLimit + 10; ++i)
    old_rows += "\x1b[41m\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\r\n";
  m.feed(old_rows);
  ASSERT_EQ(m.scrollback().size(), VtScreenBuffer::kScrollbackLimit);
  std::string run;
  for (int i = 0; i < 305; ++i) run += static_cast<char>('a' + i % 26);
  m.feed("\x1b[0;1m" + run);

  // The run's rows: the newest scrollback rows, then the screen.
  std::vector<vt::VtRow> rows;
  for (std::size_t i = m.scrollback().size() - 27; i < m.scrollback().size(); ++i) rows.push_back(m.scrollback()[i]);
  for (std::uint16_t r = 0; r < 4; ++r) rows.push_back(m.row(r));
  vt::VtStyle bold;
  bold.flags = vt::kBold;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), 10u);
    for (std::size_t c = 0; c < 10; ++c) {
      const std::size_t i = r * 10 + c;
      const vt::VtCell want = i < run.size() ? vt::VtCell{static_cast<char32_t>(run[i]), bold, 1} : vt::VtCell{};
      ASSERT_EQ(rows[r][c], want) << "row " << r << " column " << c;
    }
  }
  EXPECT_EQ(m.cursor_row(), 3);
  EXPECT_EQ(m.cursor_col(), 5);
}

// Runs of whole rows at the bottom of the scroll region scroll in a screenful at a time:
// screen, cursor and scrollback are those of the same bytes fed one at a time, for
// every kind of region and wherever the run starts and ends.
TEST(VtMirror, LongRunsScrollInAsTheSameRowsAsBytewise) {
  const std::vector<std::pair<const char*, std::string>> setups = {
      {"whole screen", ""},
      {"region from the top", "\x1b[1;4r"},
      {"region below the top", "\x1b[3;5r"},
      {"alternate screen", "\x1b[?1049h"},
      {"cursor above the bottom", "\x1b[2;3H"},
      {"scrollback nearly full", std::string(VtScreenBuffer::kScrollbackLimit - 5, '\n')},
      {"coloured pen, mid-row", "\x1b[31;44mabc"},
      // Rows the run scrolls off: two styles, a wide character, Latin-1 (kept as
      // text), U+0100 (not), a coloured blank.
      {"rows of every kind above",
       "a\x1b[1mb\x1b[0m\r\n\xe4\xb8\xad\r\n\xc3\xa9\xc3\xbf\r\n\xc4\x80\r\n\x1b[41m \x1b[0m\r\n"},
  };
  const std::size_t cols = 10, rows = 6;
  const std::size_t lengths[] = {2 * cols, 3 * cols, 2 * cols + 1, rows * cols, rows * cols + 3, 7 * rows * cols + 9};
  for (const auto& [name, setup] : setups) {
    for (std::size_t length : lengths) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(length) + " bytes");
      std::string run;
      for (std::size_t i = 0; i < length; ++i) run += static_cast<char>('!' + i % 90);
      const std::string input = "\x1b[H\x1b[2J" + setup + run + run + "tail";
      VtScreenBuffer whole(cols, rows), bytewise(cols, rows);
      whole.feed(input);
      for (char c : input) bytewise.feed(std::string_view(&c, 1));
      ASSERT_EQ(whole.cursor_row(), bytewise.cursor_row());
      ASSERT_EQ(whole.cursor_col(), bytewise.cursor_col());
      for (std::uint16_t r = 0; r < rows; ++r) ASSERT_EQ(whole.row(r), bytewise.row(r)) << "row " << r;
      ASSERT_TRUE(whole.scrollback() == bytewise.scrollback());
    }
  }
}
