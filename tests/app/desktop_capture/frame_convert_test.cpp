// PPM decoding, XImage row conversion, the short-edge shrink and the frame hash, as tables of
// the numeric edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <random>

#include "app/desktop_capture/frame_convert.hpp"

namespace {

// The largest C++ heap block this thread asked for while a watch was open (replaced global
// operator new below), to show that a reader does not allocate what its input cannot fill.
thread_local bool t_watching = false;
thread_local std::size_t t_largest = 0;

struct LargestAllocation {
  LargestAllocation() {
    t_largest = 0;
    t_watching = true;
  }
  ~LargestAllocation() { t_watching = false; }
  std::size_t bytes() const { return t_largest; }
};

void* allocate(std::size_t n) {
  if (t_watching) t_largest = std::max(t_largest, n);
  return std::malloc(n == 0 ? 1 : n);
}

// Out of line: g++ would otherwise see a block from operator new reach free() and warn.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using namespace wevi_zivara_app_lib::desktop_host;
using namespace wevi_zivara_app_lib::desktop_host::platform;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> ppm(std::string_view header, std::vector<std::uint8_t> raster) {
  auto b = bytes(header);
  b.insert(b.end(), raster.begin(), raster.end());
  return b;
}

TEST(PpmDecode, RejectsMalformedInputWithItsText) {
  struct Case {
    std::vector<std::uint8_t> input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {bytes("P6 1 1 255"), "invalid PPM P6 magic header"},  // 10 bytes: not examined
      {bytes("P5 1 1 255\n\1\2\3"), "invalid PPM P6 magic header"},
      {bytes("P6x1 1 255\n\1\2\3"), "invalid PPM P6 magic header"},
      {bytes("P6 # no end here"), "truncated or malformed PPM P6 header"},
      {bytes("P6 1 1\n# comment without a line feed"), "truncated or malformed PPM P6 header"},
      {bytes("P6 1 x 255\n\1\2\3"), "truncated or malformed PPM P6 header"},
      {bytes("P6 \v1 1 255\n\1\2\3"), "truncated or malformed PPM P6 header"},  // vertical tab is no blank
      {bytes("P6 1         "), "truncated or malformed PPM P6 header"},
      {bytes("P6 4294967296 1 255\n"), "PPM dimension overflow"},
      {bytes("P6 1 1 255#\1\2\3"), "missing single whitespace delimiter after PPM maxval"},
      {bytes("P6 1 1 25555"), "missing single whitespace delimiter after PPM maxval"},
      {bytes("P6 16385 2 255\n\1\2\3"), "unsupported PPM dimensions 16385x2"},
      {bytes("P6 0 7 255\n\1\2\3"), "unsupported PPM dimensions 0x7"},
      {bytes("P6 1 1 0\n\1\2\3"), "unsupported PPM maxval 0"},
      {bytes("P6 1 1 65536\n\1\2\3"), "unsupported PPM maxval 65536"},
      {bytes("P6 2 1 255\n\1\2\3\4\5"), "truncated PPM P6 raster: expected 6 bytes, got 5"},
      {bytes("P6 1 1 1000\n\1\2\3\4\5"), "truncated 16-bit PPM P6 raster"},
  };
  for (const Case& c : cases) {
    auto r = parse_ppm_p6_to_rgba(c.input);
    ASSERT_FALSE(r) << std::string(c.input.begin(), c.input.end());
    EXPECT_EQ(r.error(), c.error) << std::string(c.input.begin(), c.input.end());
  }
}

// A header that promises more pixels than follow is refused before the image is made: no
// block near width x height x 4 bytes, however large the header says the image is.
TEST(PpmDecode, ShortRasterIsRefusedBeforeTheImageIsMade) {
  struct Case {
    std::vector<std::uint8_t> input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {bytes("P6 16384 16384 255\n"), "truncated PPM P6 raster: expected 805306368 bytes, got 0"},
      {bytes("P6 16384 16384 65535\n"), "truncated 16-bit PPM P6 raster"},
      {bytes("P6\n16384\n1\n255\n\1\2\3"), "truncated PPM P6 raster: expected 49152 bytes, got 3"},
      {ppm("P6 4000 3000 255\n", std::vector<std::uint8_t>(4000 * 3000 * 3 - 1)),
       "truncated PPM P6 raster: expected 36000000 bytes, got 35999999"},
      {ppm("P6 2000 1000 1000\n", std::vector<std::uint8_t>(2000 * 1000 * 3)), "truncated 16-bit PPM P6 raster"},
      {ppm("P6 2000 1000 1000\n", std::vector<std::uint8_t>(2000 * 1000 * 6 - 1)), "truncated 16-bit PPM P6 raster"},
  };
  for (const Case& c : cases) {
    const std::string header(c.input.begin(), c.input.begin() + std::min<std::size_t>(c.input.size(), 24));
    LargestAllocation watch;
    auto r = parse_ppm_p6_to_rgba(c.input);
    ASSERT_FALSE(r) << header;
    EXPECT_EQ(r.error(), c.error) << header;
    EXPECT_LT(watch.bytes(), 4096u) << header;
  }
  // The same watch sees the image of a complete input.
  const auto whole = ppm("P6 100 100 255\n", std::vector<std::uint8_t>(100 * 100 * 3, 5));
  LargestAllocation watch;
  ASSERT_TRUE(parse_ppm_p6_to_rgba(whole));
  EXPECT_GE(watch.bytes(), 100u * 100 * 4);
}

TEST(PpmDecode, DecodesSamplesAndScales) {
  struct Case {
    std::vector<std::uint8_t> input;
    std::uint32_t width, height;
    std::vector<std::uint8_t> rgba;
  };
  const std::vector<Case> cases = {
      {ppm("P6 2 1 255\n", {1, 2, 3, 250, 251, 252}), 2, 1, {1, 2, 3, 255, 250, 251, 252, 255}},
      {ppm("P6\n# a comment\n1 # more\n1\n255\n", {9, 8, 7}), 1, 1, {9, 8, 7, 255}},
      // Two blanks after the maximum: the second is the first raster byte.
      {ppm("P6 1 1 255  ", {8, 7}), 1, 1, {' ', 8, 7, 255}},
      // Maximum 100: 200 is clamped to 255, 50 scales to 128 (rounded).
      {ppm("P6 1 1 100\n", {200, 50, 0}), 1, 1, {255, 128, 0, 255}},
      // Maximum 1000: 1000 gives 255, 500 gives 128, big-endian samples.
      {ppm("P6 1 1 1000\n", {0x03, 0xE8, 0x01, 0xF4, 0, 0}), 1, 1, {255, 128, 0, 255}},
      // Bytes after the raster are ignored.
      {ppm("P6 1 1 255\n", {1, 2, 3, 4, 5}), 1, 1, {1, 2, 3, 255}},
  };
  for (const Case& c : cases) {
    auto r = parse_ppm_p6_to_rgba(c.input);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->width, c.width);
    EXPECT_EQ(r->height, c.height);
    EXPECT_EQ(r->rgba, c.rgba);
  }
}

TEST(Swizzle, ConvertsEveryLayout) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> src;
    XImageLayout layout;
    std::vector<std::uint8_t> rgba;
  };
  const std::vector<Case> cases = {
      {"32 bpp BGRX", {10, 20, 30, 99}, {1, 1, 4, 32, 0xFF0000, 0xFF}, {30, 20, 10, 255}},
      {"32 bpp RGBX", {10, 20, 30, 99}, {1, 1, 4, 32, 0xFF, 0xFF0000}, {10, 20, 30, 255}},
      {"32 bpp red 0xFF, blue elsewhere", {10, 20, 30, 99}, {1, 1, 4, 32, 0xFF, 0xFF00}, {30, 20, 10, 255}},
      {"24 bpp red first", {10, 20, 30}, {1, 1, 3, 24, 0xFF, 0}, {10, 20, 30, 255}},
      {"24 bpp blue first", {10, 20, 30}, {1, 1, 3, 24, 0xFF0000, 0xFF}, {30, 20, 10, 255}},
      {"16 bpp white", {0xFF, 0xFF}, {1, 1, 2, 16, 0, 0}, {255, 255, 255, 255}},
      {"16 bpp red", {0x00, 0xF8}, {1, 1, 2, 16, 0, 0}, {255, 0, 0, 255}},
      // Bytes per line below width x 4 are read as width x 4.
      {"short stride",
       {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0},
       {2, 2, 4, 32, 0xFF0000, 0xFF},
       {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}},
      // Padding beyond the row is skipped; the last row needs no padding.
      {"padded rows", {1, 2, 3, 0, 42, 42, 4, 5, 6, 0}, {1, 2, 6, 32, 0xFF0000, 0xFF}, {3, 2, 1, 255, 6, 5, 4, 255}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(3, 7);
    ASSERT_TRUE(swizzle_bgra_to_rgba_into(c.src.data(), c.src.size(), c.layout, out)) << c.name;
    EXPECT_EQ(out, c.rgba) << c.name;
  }
}

TEST(Swizzle, FailsOnBadLayoutOrShortData) {
  std::vector<std::uint8_t> src(64, 1), out;
  const XImageLayout ok{2, 2, 8, 32, 0xFF0000, 0xFF};
  EXPECT_TRUE(swizzle_bgra_to_rgba_into(src.data(), 16, ok, out));
  EXPECT_FALSE(swizzle_bgra_to_rgba_into(src.data(), 15, ok, out));  // the last row is short
  for (std::uint32_t bpp : {0u, 1u, 8u, 15u, 64u}) {
    XImageLayout l = ok;
    l.bits_per_pixel = bpp;
    EXPECT_FALSE(swizzle_bgra_to_rgba_into(src.data(), src.size(), l, out)) << bpp;
  }
  XImageLayout empty = ok;
  empty.width = 0;
  EXPECT_FALSE(swizzle_bgra_to_rgba_into(src.data(), src.size(), empty, out));
  std::vector<std::uint8_t> untouched;
  XImageLayout wide{0x80000000u, 0x80000000u, 0, 32, 0, 0};  // 2^62 pixels
  EXPECT_FALSE(swizzle_bgra_to_rgba_into(src.data(), src.size(), wide, untouched));
  EXPECT_TRUE(untouched.empty());
}

// Both row kernels (the widest this processor runs and the portable one) against a byte by byte
// reading of the layout, with the fused hash against a separate pass: widths around the 8-pixel
// step, rows whose bytes are not whole 32-byte blocks (the hash then straddles rows), padded
// strides and a source that starts off any alignment.
TEST(Swizzle, EveryKernelMatchesThePlainConversionAndHash) {
  std::mt19937 rng(7);
  for (std::uint32_t width : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 64u, 100u, 257u, 1366u, 1920u, 1921u}) {
    for (std::uint32_t pad : {0u, 12u, 1u}) {
      const std::uint32_t height = 5, stride = width * 4 + pad;
      std::vector<std::uint8_t> storage(std::size_t{stride} * height + 1);
      for (auto& b : storage) b = static_cast<std::uint8_t>(rng());
      const std::uint8_t* src = storage.data() + (pad == 1 ? 1 : 0);
      for (bool bgr : {true, false}) {
        const XImageLayout l{width, height, stride, 32, bgr ? 0xFF0000u : 0xFFu, bgr ? 0xFFu : 0xFF0000u};
        std::vector<std::uint8_t> expected;
        for (std::uint32_t y = 0; y < height; ++y)
          for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = &src[std::size_t{y} * stride + x * 4];
            expected.insert(expected.end(), {bgr ? p[2] : p[0], p[1], bgr ? p[0] : p[2], 255});
          }
        for (RowKernel kernel : {RowKernel::Widest, RowKernel::Portable}) {
          const auto label = ::testing::Message() << "width " << width << " pad " << pad << (bgr ? " BGR" : " RGB")
                                                  << (kernel == RowKernel::Widest ? " widest" : " portable");
          std::vector<std::uint8_t> plain, fused;
          ASSERT_TRUE(swizzle_bgra_to_rgba_into(src, std::size_t{stride} * height, l, plain, nullptr, kernel)) << label;
          EXPECT_EQ(plain, expected) << label;
          FrameHasher hash;
          ASSERT_TRUE(swizzle_bgra_to_rgba_into(src, std::size_t{stride} * height, l, fused, &hash, kernel)) << label;
          EXPECT_EQ(fused, expected) << label;
          EXPECT_EQ(hash.finish(width, height), frame_hash(expected, width, height)) << label;
        }
      }
    }
  }
}

// A hasher already holding a partial block when a frame is fed to it: the kernel must not mix
// the lanes directly then.
TEST(Swizzle, FusedHashContinuesAPartialBlock) {
  std::vector<std::uint8_t> src(64 * 3 * 4);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 29 + 3);
  const XImageLayout l{64, 3, 256, 32, 0xFF0000, 0xFF};
  for (RowKernel kernel : {RowKernel::Widest, RowKernel::Portable}) {
    std::vector<std::uint8_t> out;
    FrameHasher hash;
    const std::uint8_t lead[5] = {1, 2, 3, 4, 5};
    hash.update(lead, sizeof lead);
    ASSERT_TRUE(swizzle_bgra_to_rgba_into(src.data(), src.size(), l, out, &hash, kernel));
    FrameHasher separate;
    separate.update(lead, sizeof lead);
    separate.update(out.data(), out.size());
    EXPECT_EQ(hash.finish(64, 3), separate.finish(64, 3)) << (kernel == RowKernel::Widest ? "widest" : "portable");
  }
}

TEST(FrameHash, FollowsTheLanesTailAndSize) {
  // Reference written out for 41 bytes: one block, one word, one byte.
  std::vector<std::uint8_t> data(41);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 1);
  auto word = [&](std::size_t at) {
    std::uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | data[at + k];
    return w;
  };
  const std::uint64_t P = 0x100000001b3ull, G = 0x9e3779b97f4a7c15ull;
  std::uint64_t a = (0xcbf29ce484222325ull ^ word(0)) * P, b = (0x84222325cbf29ce4ull ^ word(8)) * G;
  std::uint64_t c = (0x517cc1b727220a95ull ^ word(16)) * P, d = (0x27220a95517cc1b7ull ^ word(24)) * G;
  auto rotl = [](std::uint64_t v, int s) { return (v << s) | (v >> (64 - s)); };
  std::uint64_t h = rotl(a, 5) ^ rotl(b, 17) ^ rotl(c, 31) ^ rotl(d, 47);
  h = (h ^ word(32)) * P;
  h = (h ^ data[40]) * P;
  h ^= 41 ^ ((std::uint64_t{3} << 32) | 5);
  EXPECT_EQ(frame_hash(data, 3, 5), h);
  // Fed in odd pieces, the hash is the same.
  FrameHasher pieces;
  pieces.update(data.data(), 3);
  pieces.update(data.data() + 3, 30);
  pieces.update(data.data() + 33, 8);
  EXPECT_EQ(pieces.finish(3, 5), h);
  EXPECT_NE(frame_hash(data, 5, 3), h);
}

TEST(Downscale, SizesFollowTheShortEdge) {
  struct Case {
    std::uint32_t w, h, limit;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 720, std::pair{1280u, 720u}},
      {1920, 1080, 1080, std::nullopt},
      {1920, 1080, 0, std::nullopt},
      {300, 100, 50, std::pair{160u, 160u}},
      {641, 481, 240, std::pair{320u, 240u}},
      {1080, 1920, 720, std::pair{720u, 1280u}},
      {170, 170, 100, std::pair{160u, 160u}},  // raised to 160
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> rgba(std::size_t{c.w} * c.h * 4, 9);
    auto r = downscale_rgba_short_edge(c.w, c.h, rgba, c.limit);
    ASSERT_EQ(r.has_value(), c.size.has_value()) << c.w << "x" << c.h << " " << c.limit;
    if (!r) continue;
    EXPECT_EQ(std::pair(r->width, r->height), *c.size);
    EXPECT_EQ(r->rgba.size(), std::size_t{r->width} * r->height * 4);
  }
  std::vector<std::uint8_t> short_input(100);
  EXPECT_FALSE(downscale_rgba_short_edge(1920, 1080, short_input, 720));
}

TEST(Downscale, AveragesFourSourcePixels) {
  // 640x480 to a short edge of 240: 320x240, each output pixel the rounded mean of a 2x2 block.
  const std::uint32_t W = 640, H = 480;
  std::vector<std::uint8_t> rgba(W * H * 4);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint8_t* p = &rgba[(y * W + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>((x + y) & 1 ? 255 : 0);
      p[3] = 0;
    }
  auto r = downscale_rgba_short_edge(W, H, rgba, 240);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->width, 320u);
  const std::uint8_t* o = &r->rgba[(10 * 320 + 7) * 4];  // source x 14..15, y 20..21
  EXPECT_EQ(o[0], (14 + 15 + 14 + 15 + 2) / 4);
  EXPECT_EQ(o[1], (20 + 20 + 21 + 21 + 2) / 4);
  EXPECT_EQ(o[2], (255 * 2 + 2) / 4);
  EXPECT_EQ(o[3], 255);
  const std::uint8_t* last = &r->rgba[(239 * 320 + 319) * 4];  // source 638..639, 478..479
  EXPECT_EQ(last[0], static_cast<std::uint8_t>((126 + 127 + 126 + 127 + 2) / 4));
}

}  // namespace
