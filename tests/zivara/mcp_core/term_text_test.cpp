// The text of an attached terminal: output stripped chunk by chunk equals the whole
// stream stripped at once wherever the chunks are cut (inside escape sequences, between
// CR and LF, inside characters), and the ring's absolute count keeps incremental reads
// exact when old text is cut.
#include <gtest/gtest.h>

#include <random>

#include "mcp_snapshot/term_absorption.hpp"
#include "support/mixed_terminal_output.hpp"
#include "zivara/mcp_core/term_text.hpp"
#include "zivara/pty/filters.hpp"

namespace {

using wevi_zivara::mcp_core::TermTextRing;
using wevi_zivara::pty::strip_ansi_for_incremental;

// Streams whose every cut matters: sequences of each kind, CR LF, multi-byte and invalid
// characters, C1 controls, an escape inside an OSC string, unterminated tails.
const std::vector<std::string> kStreams = {
    "plain text\n",
    "a\r\nb\rc\r\r\nd\n",
    "\x1b[1;31mred\x1b[0m and \x1b[?25lhidden\x1b[?25h\n",
    "\x1b]0;title \xe4\xb8\xad\x07"
    "after\x1b]2;x\x1b\\done",
    "\x1b]8;;\x1b\x07still osc\x1b\x1b\\ends\x07out",
    "\x1b(Bcharset \x1bMreverse \x1b\xe2\x82\xacgone kept",
    "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x99\x82 \xc2\x9b\xc2\x85 bell\x07 tab\t del\x7f",
    "bad \xff\xfe \xe2\x82 \xed\xa0\x80 \xf0\x9f\x99 \xc0\xaf end",
    "tail cut in a character \xf0\x9f\x99",
    "tail inside csi \x1b[12",
    "tail inside osc \x1b]0;abc",
    "ends with esc \x1b",
    "\x1b(B\x1b[m$ \x1b[K\r\n\x1b[K\r\n\x1b[K\r\n\x1b[K\x1b[30m\r\n[s] 0:bash*\x1b(B\x1b[m",
    "\x1b)0\x1b*<\x1b+A\x1b#8\x1b %G\x1b( \xe2\x82\xac designations\n\n\n\r\r\n\tend",
    "tail inside a designation \x1b( ",
};

std::string chunked(const std::string& s, const std::vector<std::size_t>& cuts) {
  TermTextRing ring;
  std::string joined;
  std::uint64_t cursor = 0;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    ring.absorb(std::string_view(s).substr(at, cut - at));
    joined += ring.text_since(cursor);
    cursor = ring.total_chars();
    at = cut;
  }
  ring.absorb(std::string_view(s).substr(at));
  ring.finish();
  joined += ring.text_since(cursor);
  EXPECT_EQ(ring.kept_text(), joined);
  return joined;
}

TEST(TermText, EveryCutGivesTheWholeStreamsText) {
  for (const auto& s : kStreams) {
    SCOPED_TRACE(testing::PrintToString(s));
    const std::string whole = strip_ansi_for_incremental(s);
    EXPECT_EQ(chunked(s, {}), whole);
    for (std::size_t cut = 1; cut < s.size(); ++cut) EXPECT_EQ(chunked(s, {cut}), whole) << "cut at " << cut;
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < s.size(); ++i) every.push_back(i);
    EXPECT_EQ(chunked(s, every), whole) << "byte by byte";
  }
}

TEST(TermText, AHeldCharacterWaitsForItsLastByte) {
  TermTextRing ring;
  ring.absorb("x\xe2\x82");
  EXPECT_EQ(ring.text_since(0), "x");
  EXPECT_EQ(ring.total_chars(), 1u);
  ring.absorb("\xac!");
  EXPECT_EQ(ring.text_since(0), "x\xe2\x82\xac!");
  EXPECT_EQ(ring.total_chars(), 3u) << "characters, not bytes";
  // Completed by a byte that does not continue it: U+FFFD, then that byte.
  ring.absorb("\xe4");
  ring.absorb("A");
  EXPECT_EQ(ring.text_since(3),
            "\xef\xbf\xbd"
            "A");
  // The stream's end turns a held start into one U+FFFD.
  ring.absorb("\xf0\x9f");
  ring.finish();
  EXPECT_EQ(ring.text_since(5), "\xef\xbf\xbd");
  ring.finish();
  EXPECT_EQ(ring.total_chars(), 6u) << "a second end adds nothing";
}

TEST(TermText, TheRingKeepsTheNewestCharactersAndTheAbsoluteCount) {
  TermTextRing ring(8);
  ring.absorb(
      "\xe4\xb8\xad"
      "bcdef");  // 6 characters
  EXPECT_EQ(ring.text_since(2), "cdef");
  ring.absorb("ghij\xf0\x9f\x99\x82");  // 11 in all: the first 3 are cut
  EXPECT_EQ(ring.total_chars(), 11u);
  EXPECT_EQ(ring.kept_text(), "defghij\xf0\x9f\x99\x82");
  EXPECT_EQ(ring.text_since(9), "j\xf0\x9f\x99\x82");
  EXPECT_EQ(ring.text_since(0), ring.kept_text()) << "a cursor before the oldest kept gets all kept";
  EXPECT_EQ(ring.text_since(11), "");
  EXPECT_EQ(ring.text_since(99), "");
  // Much more than the ring in one chunk.
  ring.absorb(std::string(1000, 'z') + "end");
  EXPECT_EQ(ring.total_chars(), 1014u);
  EXPECT_EQ(ring.kept_text(), "zzzzzend");
}

// A mebibyte of mixed output as a PTY gives it (each LF as CR LF) in random chunks, read
// after each chunk from the real ring size: the joined reads are the stripped stream.
TEST(TermText, AMebibyteReadIncrementally) {
  std::string stream;
  for (const char c : wevi_test::mixed_terminal_output(1u << 20)) {
    if (c == '\n') stream += '\r';
    stream += c;
  }
  std::mt19937 rng(43);
  TermTextRing ring;
  std::string joined;
  std::uint64_t cursor = 0;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t len = 1 + rng() % 9000;
    ring.absorb(std::string_view(stream).substr(at, len));
    at += len;
    joined += ring.text_since(cursor);
    cursor = ring.total_chars();
  }
  const std::string whole = strip_ansi_for_incremental(stream);
  EXPECT_EQ(joined.size(), whole.size());
  EXPECT_TRUE(joined == whole);
  EXPECT_LT(ring.kept_text().size(), whole.size()) << "the ring was cut";
}

// The fuzz check itself over a few inputs (it aborts on a mismatch).
TEST(TermText, FuzzCheckRuns) {
  for (const auto& s : kStreams) {
    const std::string input = "\x01\x02\x03\x04" + s + s + s;
    EXPECT_TRUE(fuzz_term_absorption(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  }
  EXPECT_FALSE(fuzz_term_absorption(nullptr, 0));
}

}  // namespace
