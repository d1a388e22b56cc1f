// PNG and zlib checks for tests: inflates zlib streams, walks a PNG's
// chunks (counting IDATs, checking CRCs, reading each row's filter byte) and
// decodes the picture with libpng.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace wevi_test {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes inflate_all(ByteView z, std::size_t expect) {
  Bytes out(expect + 16);
  uLongf n = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size())), Z_OK);
  out.resize(n);
  return out;
}

struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  int colour_type = -1, bit_depth = -1;
  Bytes rgba;
  int idat_chunks = 0;
  std::vector<int> row_filters;  // filter byte of every row, from the inflated IDAT
};

// Walks the chunks (counting IDATs, checking each CRC) and decodes with libpng.
inline DecodedPng decode_png(const Bytes& png) {
  DecodedPng d;
  EXPECT_GE(png.size(), 8u);
  EXPECT_EQ(png_sig_cmp(png.data(), 0, 8), 0);
  Bytes idat;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = (std::uint32_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    const std::string type(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, png.data() + at + 4, len + 4));
    const std::size_t c = at + 8 + len;
    const std::uint32_t stored = (std::uint32_t{png[c]} << 24) | (png[c + 1] << 16) | (png[c + 2] << 8) | png[c + 3];
    EXPECT_EQ(crc, stored) << type;
    if (type == "IDAT") {
      ++d.idat_chunks;
      idat.insert(idat.end(), png.begin() + at + 8, png.begin() + at + 8 + len);
    }
    at = c + 4;
  }

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_memory(&img, png.data(), png.size()), 0) << img.message;
  d.width = img.width;
  d.height = img.height;
  d.colour_type = (img.format & PNG_FORMAT_FLAG_ALPHA) && (img.format & PNG_FORMAT_FLAG_COLOR) ? 6 : -1;
  d.bit_depth = 8;
  img.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  EXPECT_NE(png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr), 0) << img.message;
  png_image_free(&img);

  const Bytes raw = inflate_all(idat, std::size_t{d.height} * (std::size_t{d.width} * 4 + 1));
  for (std::uint32_t y = 0; y < d.height && (y + 1) * (std::size_t{d.width} * 4 + 1) <= raw.size(); ++y)
    d.row_filters.push_back(raw[y * (std::size_t{d.width} * 4 + 1)]);
  return d;
}

}  // namespace wevi_test
