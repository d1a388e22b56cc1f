// The terminal QR code: sizes by version, the drawing, and what a standard reader (zbarimg)
// reads back from the lines drawn as a dark-background terminal shows them.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>

#include "cli/auth/qr/qr.hpp"
#include "support/run_program.hpp"
#include "support/temp_files.hpp"

namespace {

using wevi_cli::auth::encode_cli_qr;
using wevi_cli::auth::render_cli_qr_half_blocks;

// Draws QR codes with half-block characters and turns the drawing back into modules to check it.
// One line of text holds two module rows, so light_rows splits each character into a top and a
// bottom cell. The size tests count those cells, while scan paints them into a PNG and hands it to
// zbarimg, which closes the loop from text to drawing to text.
const std::string kFull = "\xE2\x96\x88", kUpper = "\xE2\x96\x80", kLower = "\xE2\x96\x84";

// The drawing's cells as module rows (true = light: the terminal's foreground colour).
std::vector<std::vector<bool>> light_rows(const std::string& drawing) {
  std::vector<std::vector<bool>> rows;
  std::size_t at = 0;
  while (at < drawing.size()) {
    // Without a final newline, find gives npos and min clips it to the end; the size test relies
    // on this when it passes in single lines.
    const auto end = std::min(drawing.find('\n', at), drawing.size());
    const std::string line = drawing.substr(at, end - at);
    at = end + 1;
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      // A space is one byte and a block character three in UTF-8, so the step differs while each
      // still adds one column.
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), ++i;
        continue;
      }
      const std::string glyph = line.substr(i, 3);
      top.push_back(glyph == kFull || glyph == kUpper);
      bottom.push_back(glyph == kFull || glyph == kLower);
      i += 3;
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

// The drawing as a terminal with a dark background shows it (a dark margin around, 4
// pixels a module) in a PNG, read by zbarimg: the bytes it decoded, none when it found no
// code.
std::optional<std::string> scan(const std::string& drawing) {
  const auto rows = light_rows(drawing);
  constexpr int kScale = 4, kMargin = 6;
  // Version 1 has 21 modules: with border and indent 27 columns, with both margins 39, so the
  // image is 156 pixels wide.
  const int w = static_cast<int>(rows.at(0).size()) + 2 * kMargin, h = static_cast<int>(rows.size()) + 2 * kMargin;
  wevi_test::TempDir dir;
  const auto path = dir.file("qr.png");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, w * kScale, h * kScale, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> line(static_cast<std::size_t>(w) * kScale);
  for (int y = 0; y < h * kScale; ++y) {
    // Pixels 0 to 23 give -6 to -1, the dark margin; pixel 24 is the first drawn row.
    const int r = y / kScale - kMargin;
    for (int x = 0; x < w * kScale; ++x) {
      const int c = x / kScale - kMargin;
      const bool light =
          r >= 0 && c >= 0 && r < static_cast<int>(rows.size()) && c < static_cast<int>(rows[r].size()) && rows[r][c];
      line[x] = light ? 0xE0 : 0x10;
    }
    png_write_row(png, line.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes the buffered image, so it must come before zbarimg opens the file.
  std::fclose(f);
  // Raw and binary output carry no type prefix or added newline, so the result can be compared
  // byte for byte.
  const auto r = wevi_test::run_program({"zbarimg", "--raw", "-q", "-Sbinary", path}, "");
  if (r.status != 0) return std::nullopt;
  return r.out;
}

// The lengths sit on both sides of a version step: 17 bytes still fit version 1 and 18 need
// version 2. 367 is the longest accepted text.
TEST(CliQr, VersionAndDrawingSizeFollowTheByteLength) {
  const struct {
    std::size_t bytes;
    int version;
  } cases[] = {{0, 1},   {17, 1},   {18, 2},   {32, 2},   {33, 3},   {106, 5},  {107, 6},
               {230, 9}, {231, 10}, {271, 10}, {272, 11}, {321, 11}, {322, 12}, {367, 12}};
  for (const auto& c : cases) {
    const std::string text(c.bytes, 'q');
    const auto symbol = encode_cli_qr(text);
    ASSERT_TRUE(symbol) << c.bytes;
    EXPECT_EQ(symbol->version, c.version) << c.bytes;
    const int size = 4 * c.version + 17;
    EXPECT_EQ(symbol->size, size);
    const auto drawing = render_cli_qr_half_blocks(text);
    ASSERT_TRUE(drawing);
    const auto rows = light_rows(*drawing);
    // Two border modules on each side make size + 4 rows, an odd number, so the last line is half
    // filled: 21 + 4 = 25 rows take 13 lines.
    EXPECT_EQ(rows.size() / 2, static_cast<std::size_t>((size + 5) / 2)) << c.bytes;
    std::size_t at = 0;
    while (at < drawing->size()) {
      const auto end = drawing->find('\n', at);
      const std::string line = drawing->substr(at, end - at);
      ASSERT_TRUE(line.starts_with("  ")) << c.bytes;
      // The last 2 are the indent's two spaces, which count as dark columns.
      EXPECT_EQ(light_rows(line).at(0).size(), static_cast<std::size_t>(size + 4 + 2)) << c.bytes;
      at = end + 1;
    }
    EXPECT_TRUE(drawing->ends_with("\n"));
  }
  EXPECT_FALSE(encode_cli_qr(std::string(368, 'q')));
  EXPECT_FALSE(render_cli_qr_half_blocks(std::string(368, 'q')));
}

TEST(CliQr, FirstAndLastLinesAreLightBorder) {
  for (const std::size_t n : {0u, 18u, 367u}) {
    const auto drawing = *render_cli_qr_half_blocks(std::string(n, 'a'));
    const int side = encode_cli_qr(std::string(n, 'a'))->size + 4;
    std::string full_line = "  ";
    for (int i = 0; i < side; ++i) full_line += kFull;
    EXPECT_TRUE(drawing.starts_with(full_line + "\n")) << n;
    // The last line is full blocks too: it holds the last border row, and the row that pads the
    // odd count is also light.
    EXPECT_TRUE(drawing.ends_with("\n" + full_line + "\n")) << n;
    EXPECT_EQ(drawing.find('\x1b'), std::string::npos);
  }
}

TEST(CliQr, NonAsciiIsSizedByBytes) {
  // Six three-byte characters: 18 bytes, version 2 although 6 characters.
  const std::string text = "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\xE4\xBD\xA0\xE5\xA5\xBD";
  ASSERT_EQ(text.size(), 18u);
  EXPECT_EQ(encode_cli_qr(text)->version, 2);
  EXPECT_EQ(render_cli_qr_half_blocks(text), render_cli_qr_half_blocks(text));
}

TEST(CliQr, AStandardReaderReadsTheExactBytes) {
  std::string mixed;
  // Steps of 7 modulo 90 pass through 90 different printable characters, '!' to 'z', before
  // repeating, so lost or swapped bytes show up.
  for (int i = 0; i < 367; ++i) mixed += static_cast<char>('!' + (i * 7) % 90);
  const std::string link =
      "weviremote://qrlogin?v=1&id=qr-1&n=0123456789abcdef0123456789abcdef&dev=wcremote-0123456789ab&name=box&os="
      "linux&pk=" +
      std::string(64, 'c') + "&lan=&cid=qr-1&cloud=https%3A%2F%2Fapi.example.test";
  // 230 and 231 bytes straddle versions 9 and 10, where the QR standard widens the byte count from
  // 8 to 16 bits.
  const std::vector<std::string> texts = {
      "",
      std::string(17, 'A'),
      std::string(18, 'b'),
      mixed.substr(0, 230),
      mixed.substr(0, 231),
      mixed,
      "\xE6\xA1\x8C\xE9\x9D\xA2 caf\xC3\xA9 \xF0\x9F\x94\x91",
      link,
  };
  for (const auto& text : texts) {
    const auto drawing = render_cli_qr_half_blocks(text);
    ASSERT_TRUE(drawing) << text.size();
    const auto read = scan(*drawing);
    ASSERT_TRUE(read) << text.size();
    EXPECT_EQ(*read, text) << text.size();
  }
}

}  // namespace
