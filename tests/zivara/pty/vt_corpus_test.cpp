// The mirror against libvterm on recorded output of real programs (corpus/, made by
// corpus/record.sh): after the same bytes, at checkpoints through each file and at its end,
// every cell (character, width, pen) and the cursor must agree, apart from the differences
// the mirror is meant to have, which sit in the one table below. The mirror's snapshot fed
// to a fresh libvterm must give the same screen again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "pty_support.hpp"
#include "vterm_oracle.hpp"

namespace {

using wevi_test::VtermOracle;
namespace vt = wevi_zivara::pty::vt;

// One place where the mirror and the oracle disagree.
struct Mismatch {
  int row = 0, col = 0;
  const vt::VtCell* ours = nullptr;
  VTermScreenCell theirs{};
};

// How far a prescribed difference excuses a mismatch.
enum class Excuse { No, Cell, RestOfRow };

struct Prescribed {
  const char* rule;
  // Whether it explains a cell that differs (none: it concerns no cell).
  std::function<Excuse(const Mismatch&)> check;
  // For a difference that shows for a while in the stream: the position before which no
  // screen is compared, for the bytes at `at` (`at` itself when it does not apply).
  std::function<std::size_t(const std::string& bytes, std::size_t at)> quiet_until = nullptr;
};

vt::VtCell theirs_as_cell(const VTermScreenCell& c);

bool dropped_mark(std::uint32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F);
}

// Every difference the mirror is meant to have from libvterm, each with its rule.
const std::vector<Prescribed>& prescribed_differences() {
  static const std::vector<Prescribed> table = {
      {"combining marks U+0300..U+036F and U+200B..U+200F, U+FE00..U+FE0F are dropped; libvterm adds them to "
       "the cell before",
       [](const Mismatch& m) {
         if (m.theirs.chars[0] != m.ours->ch || m.theirs.chars[1] == 0) return Excuse::No;
         for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && m.theirs.chars[i] != 0; ++i)
           if (!dropped_mark(m.theirs.chars[i])) return Excuse::No;
         return Excuse::Cell;
       }},
      {"U+1F300..U+1FAFF (emoji) take two columns in the mirror's width table, one in libvterm's; the rest of "
       "such a row is shifted",
       [](const Mismatch& m) {
         const auto emoji = [](std::uint32_t c) { return c >= 0x1F300 && c <= 0x1FAFF; };
         return emoji(m.ours->ch) || emoji(m.theirs.chars[0]) ? Excuse::RestOfRow : Excuse::No;
       }},
      {"erased cells take the pen's background only (default foreground, no attributes); libvterm keeps its "
       "foreground too, which a blank does not show",
       [](const Mismatch& m) {
         const bool blank = m.theirs.chars[0] == 0 || m.theirs.chars[0] == ' ';
         return blank && m.ours->ch == U' ' && m.ours->style.fg == vt::VtColor{} && m.ours->style.flags == 0 &&
                        m.ours->style.bg == wevi_test::oracle_color(m.theirs.bg, false)
                    ? Excuse::Cell
                    : Excuse::No;
       }},
      {"libvterm has no dim attribute: a cell differing only in it agrees",
       [](const Mismatch& m) {
         vt::VtCell ours = *m.ours;
         ours.style.flags &= static_cast<std::uint8_t>(~vt::kDim);
         return ours == theirs_as_cell(m.theirs) && m.theirs.chars[1] == 0 ? Excuse::Cell : Excuse::No;
       }},
      {"a string introduced by ESC P draws its payload as text in the mirror and nothing in libvterm: no screen "
       "is compared from there until the program has moved the cursor twice after the string's end",
       nullptr,
       [](const std::string& bytes, std::size_t at) {
         if (bytes.compare(at, 2, "\x1bP") != 0) return at;
         const std::size_t end = bytes.find("\x1b\\", at);
         if (end == std::string::npos) return bytes.size();
         static const std::regex cup(R"(\x1b\[[0-9;]*H)");
         std::size_t quiet = end;
         auto it = std::sregex_iterator(bytes.begin() + static_cast<std::ptrdiff_t>(end), bytes.end(), cup);
         for (int n = 0; n < 2 && it != std::sregex_iterator(); ++n, ++it)
           quiet = end + static_cast<std::size_t>(it->position()) + static_cast<std::size_t>(it->length());
         return quiet;
       }},
  };
  return table;
}

vt::VtCell theirs_as_cell(const VTermScreenCell& c) {
  vt::VtCell out;
  out.ch = c.chars[0] == 0 ? U' ' : static_cast<char32_t>(c.chars[0]);
  out.width = static_cast<std::uint8_t>(c.width);
  out.style.fg = wevi_test::oracle_color(c.fg, true);
  out.style.bg = wevi_test::oracle_color(c.bg, false);
  out.style.flags =
      static_cast<std::uint8_t>((c.attrs.bold ? vt::kBold : 0) | (c.attrs.italic ? vt::kItalic : 0) |
                                (c.attrs.underline ? vt::kUnderline : 0) | (c.attrs.reverse ? vt::kInverse : 0));
  return out;
}

std::string describe(const vt::VtCell& c) {
  return "U+" + std::to_string(static_cast<unsigned>(c.ch)) + " w" + std::to_string(c.width) + " fg" +
         std::to_string(static_cast<int>(c.style.fg.kind)) + ":" + std::to_string(c.style.fg.r) + " bg" +
         std::to_string(static_cast<int>(c.style.bg.kind)) + ":" + std::to_string(c.style.bg.r) + " f" +
         std::to_string(c.style.flags);
}

// Empty when the screens agree up to prescribed differences, else the unexplained ones.
std::vector<std::string> compare_screens(const vt::VtScreenBuffer& mirror, const VtermOracle& oracle) {
  std::vector<std::string> faults;
  for (int r = 0; r < mirror.rows(); ++r) {
    for (int c = 0; c < mirror.cols(); ++c) {
      const vt::VtCell& ours = mirror.cell(static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(c));
      if (ours.width == 0) continue;  // libvterm's right halves carry no cell of their own
      const VTermScreenCell theirs = oracle.cell(r, c);
      vt::VtCell t = theirs_as_cell(theirs);
      const vt::VtCell& o = ours;
      if (o == t && theirs.chars[1] == 0) continue;
      const Mismatch m{r, c, &ours, theirs};
      Excuse excuse = Excuse::No;
      for (const auto& p : prescribed_differences()) {
        excuse = p.check ? p.check(m) : Excuse::No;
        if (excuse != Excuse::No) break;
      }
      if (excuse == Excuse::RestOfRow) break;
      if (excuse == Excuse::Cell) continue;
      faults.push_back("row " + std::to_string(r) + " col " + std::to_string(c) + ": ours " + describe(o) +
                       ", libvterm " + describe(t));
      if (faults.size() > 12) return faults;
    }
  }
  const VTermPos cur = oracle.cursor();
  if (cur.row != mirror.cursor_row() || cur.col != mirror.cursor_col()) {
    faults.push_back("cursor ours " + std::to_string(mirror.cursor_row()) + "," + std::to_string(mirror.cursor_col()) +
                     " libvterm " + std::to_string(cur.row) + "," + std::to_string(cur.col));
  }
  return faults;
}

struct CorpusFile {
  std::string name;
  std::uint16_t cols = 0, rows = 0;
  std::string bytes;
};

std::vector<CorpusFile> load_corpus() {
  std::vector<CorpusFile> files;
  const std::regex pattern(R"((.+)\.(\d+)x(\d+)\.bin)");
  for (const auto& entry : std::filesystem::directory_iterator(WEVI_PTY_CORPUS_DIR)) {
    std::smatch m;
    const std::string name = entry.path().filename().string();
    if (!std::regex_match(name, m, pattern)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.push_back({m[1], static_cast<std::uint16_t>(std::stoi(m[2])), static_cast<std::uint16_t>(std::stoi(m[3])),
                     std::string(std::istreambuf_iterator<char>(in), {})});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

// Positions at which both are compared: before an ESC (both parsers rest in text state),
// about every 400 bytes, and the end; none where a prescribed difference is showing.
std::vector<std::size_t> checkpoints(const std::string& bytes) {
  std::vector<std::size_t> points;
  std::size_t next = 400;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::size_t quiet = i;
    for (const auto& p : prescribed_differences())
      if (p.quiet_until) quiet = std::max(quiet, p.quiet_until(bytes, i));
    if (quiet > i) {
      i = quiet;
      next = std::max(next, i + 1);
      continue;
    }
    if (i >= next && bytes[i] == '\x1b') {
      points.push_back(i);
      next = i + 400;
    }
  }
  points.push_back(bytes.size());
  return points;
}

TEST(VtCorpus, HoldsEveryRecordedProgram) {
  const auto files = load_corpus();
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  for (const char* expected :
       {"bash_readline", "cjk_emoji", "curses_box", "less", "ls_color", "tmux_client", "top", "vim_syntax"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

TEST(VtCorpus, MirrorMatchesLibvtermThroughEachFile) {
  for (const auto& file : load_corpus()) {
    SCOPED_TRACE(file.name);
    vt::VtScreenBuffer mirror(file.cols, file.rows);
    VtermOracle oracle(file.cols, file.rows);
    std::size_t at = 0;
    for (std::size_t point : checkpoints(file.bytes)) {
      const std::string_view part = std::string_view(file.bytes).substr(at, point - at);
      mirror.feed(part);
      oracle.feed(part);
      at = point;
      const auto faults = compare_screens(mirror, oracle);
      ASSERT_TRUE(faults.empty()) << "after " << point << " bytes:\n" << testing::PrintToString(faults);
    }
    // Lines scrolled into the scrollback: libvterm pushes the same ones (no ESC [ 3 J here).
    if (file.bytes.find("\x1b[3J") == std::string::npos) {
      EXPECT_EQ(mirror.scrollback().size(), std::min(oracle.pushed_lines(), vt::VtScreenBuffer::kScrollbackLimit));
    }
  }
}

TEST(VtCorpus, SnapshotRepaintsTheSameScreenInAFreshLibvterm) {
  for (const auto& file : load_corpus()) {
    SCOPED_TRACE(file.name);
    vt::VtScreenBuffer mirror(file.cols, file.rows);
    // Snapshots at every checkpoint: on the alternate screen as well as at the end.
    std::size_t at = 0;
    for (std::size_t point : checkpoints(file.bytes)) {
      mirror.feed(std::string_view(file.bytes).substr(at, point - at));
      at = point;
      VtermOracle fresh(file.cols, file.rows);
      fresh.feed(mirror.serialize_ansi_snapshot());
      const auto faults = compare_screens(mirror, fresh);
      ASSERT_TRUE(faults.empty()) << "after " << point << " bytes:\n" << testing::PrintToString(faults);
    }
  }
}

// The screen as lines of text, trailing blanks cut, `rows` lines.
std::vector<std::string> screen_lines(std::string text, std::size_t rows) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (lines.size() < rows) {
    const std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  lines.resize(rows);
  return lines;
}

std::string without_dropped_marks(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    // U+0300..U+036F (CC 80..CD AF), U+200B..U+200F (E2 80 8B..8F), U+FE00..U+FE0F (EF B8 80..8F)
    if ((b == 0xCC || (b == 0xCD && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0xAF))) {
      ++i;
      continue;
    }
    if (line.compare(i, 2, "\xe2\x80") == 0 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 2]) >= 0x8B &&
        static_cast<unsigned char>(line[i + 2]) <= 0x8F) {
      i += 2;
      continue;
    }
    if (line.compare(i, 2, "\xef\xb8") == 0 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 2]) <= 0x8F) {
      i += 2;
      continue;
    }
    out.push_back(line[i]);
  }
  return out;
}

// tmux as a second oracle: each file replayed in a pane of its size (output processing
// and echo off, so the bytes reach tmux as recorded and its answers to queries stay
// unseen) gives the mirror's final text, apart from the
// combining marks tmux keeps.
TEST(VtCorpus, FinalTextMatchesTmuxCapturePane) {
  wevi_test::TempDir dir;
  const std::string tmux = "/usr/bin/tmux -S '" + (dir.path() / "oracle.sock").string() + "' -f /dev/null ";
  for (const auto& file : load_corpus()) {
    SCOPED_TRACE(file.name);
    const auto done = dir.path() / (file.name + ".done");
    const std::string cmd = tmux + "new-session -d -s " + file.name + " -x " + std::to_string(file.cols) + " -y " +
                            std::to_string(file.rows) + " \"stty -opost -echo; cat '" + WEVI_PTY_CORPUS_DIR + "/" +
                            file.name + "." + std::to_string(file.cols) + "x" + std::to_string(file.rows) +
                            ".bin'; touch '" + done.string() + "'; exec sleep 600\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(wevi_test::wait_until([&] { return std::filesystem::exists(done); }));
    const std::string capture_cmd = tmux + "capture-pane -p -t " + file.name;
    std::string captured;
    FILE* pipe = ::popen(capture_cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) captured.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0);

    vt::VtScreenBuffer mirror(file.cols, file.rows);
    mirror.feed(file.bytes);
    const auto ours = screen_lines(mirror.render_plain_text(0), file.rows);
    const auto theirs = screen_lines(captured, file.rows);
    for (std::size_t r = 0; r < file.rows; ++r) {
      if (ours[r] == theirs[r]) continue;
      EXPECT_EQ(ours[r], without_dropped_marks(theirs[r])) << "row " << r;
    }
  }
  (void)!std::system((tmux + "kill-server 2>/dev/null").c_str());
}

}  // namespace
