// Still-frame encoders checked against real decoders: every PNG is read back
// by libpng, every zlib payload inflated by zlib.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "proto/wire/video_packet.hpp"
#include "support/png_check.hpp"
#include "zivara/media/still_encoders.hpp"

namespace {

using namespace wevi_zivara::server;
using wevi_proto::wire::VideoFrameCodec;
using wevi_proto::wire::VideoFrameHeader;

Bytes gradient_frame(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      p[3] = static_cast<std::uint8_t>(255 - (x & 0x3F));
    }
  return px;
}

Bytes noise_frame(std::uint32_t w, std::uint32_t h, unsigned seed) {
  Bytes px(std::size_t{w} * h * 4);
  std::mt19937 rng(seed);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

Bytes solid_frame(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Bytes px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = 255;
  }
  return px;
}

using wevi_test::decode_png;
using wevi_test::DecodedPng;
using wevi_test::inflate_all;

TEST(Png, DecodesPixelExactWithOneIdatAndNoFilter) {
  for (const auto& [w, h] : {std::pair{1u, 1u}, {7u, 3u}, {640u, 360u}}) {
    const Bytes px = gradient_frame(w, h);
    const auto png = encode_rgba_png(w, h, px);
    ASSERT_TRUE(png);
    const DecodedPng d = decode_png(*png);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.colour_type, 6);
    EXPECT_EQ(d.idat_chunks, 1);
    EXPECT_EQ(d.rgba, px);
    EXPECT_EQ(d.row_filters, std::vector<int>(h, 0));
  }
}

TEST(Png, OnePixelIdatHoldsTheFilteredRow) {
  const Bytes px = {10, 20, 30, 40};
  const auto png = encode_rgba_png(1, 1, px);
  ASSERT_TRUE(png);
  // IHDR is 8 + 25 bytes in; the IDAT follows.
  const std::size_t at = 8 + 25;
  const std::uint32_t len = ((*png)[at] << 24) | ((*png)[at + 1] << 16) | ((*png)[at + 2] << 8) | (*png)[at + 3];
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(png->data() + at + 4), 4), "IDAT");
  const Bytes raw = inflate_all(ByteView(png->data() + at + 8, len), 5);
  EXPECT_EQ(raw, (Bytes{0, 10, 20, 30, 40}));
}

TEST(Png, InvalidFramesGiveNothing) {
  const Bytes px = gradient_frame(4, 4);
  EXPECT_FALSE(encode_rgba_png(0, 4, px));
  EXPECT_FALSE(encode_rgba_png(4, 0, px));
  EXPECT_FALSE(encode_rgba_png(4, 5, px));  // one row short
  EXPECT_FALSE(encode_rgba_png(0x80000000u, 0x80000000u, px));
}

TEST(Crop, RectanglesAndErrors) {
  const Bytes px = gradient_frame(300, 200);
  const auto r = crop_rgba_subrect(px, 300, 200, 100, 50, 400, 300);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->width, 200u);
  EXPECT_EQ(r->height, 150u);
  for (std::uint32_t y = 0; y < r->height; y += 37)
    EXPECT_EQ(0, std::memcmp(r->rgba.data() + y * 200 * 4, px.data() + ((50 + y) * 300 + 100) * 4, 200 * 4));

  struct Case {
    std::uint32_t x, y, w, h, fw, fh;
    std::size_t bytes;
    const char* error;
  };
  const Case cases[] = {
      {0, 0, 0, 5, 300, 200, px.size(), "INVALID_ARGUMENT: crop width and height must be > 0"},
      {0, 0, 5, 0, 300, 200, px.size(), "INVALID_ARGUMENT: crop width and height must be > 0"},
      {300, 0, 5, 5, 300, 200, px.size(), "COORD_OUT_OF_BOUNDS: crop origin (300, 0) outside monitor 300x200"},
      {0, 200, 5, 5, 300, 200, px.size(), "COORD_OUT_OF_BOUNDS: crop origin (0, 200) outside monitor 300x200"},
      {0, 0, 5, 5, 300, 200, 100, "empty framebuffer"},
  };
  for (const Case& c : cases) {
    const auto e = crop_rgba_subrect(ByteView(px.data(), c.bytes), c.fw, c.fh, c.x, c.y, c.w, c.h);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), c.error);
  }
}

TEST(Downscale, SizesFollowTheShortSide) {
  struct Case {
    std::uint32_t w, h, target;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> out;
  };
  const Case cases[] = {
      {1920, 1080, 720, std::pair{1280u, 720u}},
      {1920, 1080, 1080, std::nullopt},
      {1920, 1080, 0, std::nullopt},
      {1000, 3, 2, std::pair{666u, 2u}},
      {1080, 1920, 720, std::pair{720u, 1280u}},
      {1001, 999, 501, std::pair{502u, 500u}},  // even sides of 4 or more
  };
  for (const Case& c : cases) {
    const Bytes px = gradient_frame(c.w, c.h);
    const auto r = downscale_rgba_if_needed(px, c.w, c.h, c.target);
    ASSERT_EQ(r.has_value(), c.out.has_value()) << c.w << "x" << c.h << " -> " << c.target;
    if (!r) continue;
    EXPECT_EQ(std::pair(r->width, r->height), *c.out);
    EXPECT_EQ(r->rgba.size(), std::size_t{r->width} * r->height * 4);
  }
}

TEST(Downscale, SolidColourStaysSolidAndOpaque) {
  const Bytes px = solid_frame(1920, 1080, 12, 200, 77);
  const auto r = downscale_rgba_if_needed(px, 1920, 1080, 720);
  ASSERT_TRUE(r);
  for (std::size_t i = 0; i < r->rgba.size(); i += 4) {
    ASSERT_EQ(r->rgba[i], 12);
    ASSERT_EQ(r->rgba[i + 1], 200);
    ASSERT_EQ(r->rgba[i + 2], 77);
    ASSERT_EQ(r->rgba[i + 3], 255);
  }
}

TEST(Thumbnail, BoundedPngSizes) {
  struct Case {
    std::uint32_t w, h, max_edge, ow, oh;
  };
  const Case cases[] = {
      {1920, 1080, 800, 800, 450}, {1080, 1920, 800, 800, 1422}, {640, 480, 0, 640, 480}, {640, 480, 2000, 640, 480}};
  for (const Case& c : cases) {
    const Bytes px = gradient_frame(c.w, c.h);
    const auto r = encode_scaled_rgba_png_bounded(px, c.w, c.h, c.max_edge);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::pair(r->width, r->height), std::pair(c.ow, c.oh));
    const DecodedPng d = decode_png(r->png);
    EXPECT_EQ(std::pair(d.width, d.height), std::pair(c.ow, c.oh));
    EXPECT_EQ(d.idat_chunks, 1);
    EXPECT_EQ(d.row_filters, std::vector<int>(c.oh, 0));
  }
  const Bytes short_px(100);
  const auto e = encode_scaled_rgba_png_bounded(short_px, 64, 64, 32);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "failed to encode thumbnail PNG");
}

TEST(Dhash, EqualFramesEqualHashesUniformHasZeroHighHalf) {
  const Bytes a = gradient_frame(320, 200);
  const Bytes b = a;
  EXPECT_EQ(compute_rgba_dhash64(a, 320, 200), compute_rgba_dhash64(b, 320, 200));
  EXPECT_EQ(compute_rgba_dhash64(solid_frame(320, 200, 90, 90, 90), 320, 200) >> 32, 0u);
  EXPECT_NE(compute_rgba_dhash64(a, 320, 200), compute_rgba_dhash64(noise_frame(320, 200, 5), 320, 200));
  EXPECT_EQ(compute_rgba_dhash64(a, 320, 201), 0u);  // buffer too short
  EXPECT_EQ(compute_rgba_dhash64(a, 0, 200), 0u);
  // Tiny frames still hash without reading past the buffer.
  EXPECT_NE(compute_rgba_dhash64(gradient_frame(1, 1), 1, 1), 0u);
}

Bytes to_rgb565(const Bytes& rgba) {
  Bytes out(rgba.size() / 2);
  for (std::size_t i = 0; i < rgba.size() / 4; ++i) {
    const auto v =
        static_cast<std::uint16_t>(((rgba[4 * i] >> 3) << 11) | ((rgba[4 * i + 1] >> 2) << 5) | (rgba[4 * i + 2] >> 3));
    out[2 * i] = static_cast<std::uint8_t>(v);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

TEST(DirtyRect, BoundingBoxOfChanges) {
  const std::uint32_t w = 97, h = 31;  // odd width: the tail past the 4-pixel words counts too
  const Bytes a = to_rgb565(gradient_frame(w, h));
  Bytes b = a;
  EXPECT_EQ(compute_dirty_rect_rgb565(a, b, w, h), DirtyRect{});
  b[(5 * w + 96) * 2] ^= 1;  // last pixel of row 5
  b[(20 * w + 3) * 2 + 1] ^= 0x80;
  EXPECT_EQ(compute_dirty_rect_rgb565(a, b, w, h), (DirtyRect{3, 5, 94, 16, 2}));
  EXPECT_EQ(compute_dirty_rect_rgb565(a, Bytes(b.begin(), b.end() - 2), w, h), DirtyRect{});
}

// A frame of 40x36 is 3x3 tiles of 16 (the last column 8 wide, the last row 4 high).
TEST(DifferingTiles, KeepsWhatDiffersInsideTheDamageTileByTileJoiningWhatTouches) {
  static_assert(kChangeTile == 16, "the cases below are laid out on tiles of 16");
  using Rects = std::vector<PixelRect>;
  constexpr std::uint32_t W = 40, H = 36;
  const PixelRect all{0, 0, W, H};
  // One pixel at each end, then the first again and again: (20, 5) lies in none, in their box.
  Rects many_damaged(300, {0, 0, 1, 1});
  many_damaged[1] = {38, 34, 1, 1};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> block;  // 5x5 at (14, 14): a corner of four tiles
  for (std::uint32_t y = 14; y < 19; ++y)
    for (std::uint32_t x = 14; x < 19; ++x) block.emplace_back(x, y);
  const struct {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changed;  // pixels (x, y) that differ
    Rects within;
    Rects want;
  } cases[] = {
      {"nothing differs", {}, {all}, {}},
      {"one pixel: itself", {{20, 5}}, {all}, {{20, 5, 1, 1}}},
      {"two pixels of one tile: the box of both", {{20, 5}, {23, 9}}, {all}, {{20, 5, 4, 5}}},
      {"two pixels of one tile 4 columns apart: apart", {{20, 5}, {25, 9}}, {all}, {{20, 5, 1, 1}, {25, 9, 1, 1}}},
      {"a bar moved on in one tile: what it left and where it came, apart",
       {{16, 0}, {17, 0}, {22, 0}, {23, 0}, {16, 1}, {17, 1}, {22, 1}, {23, 1}},
       {all},
       {{16, 0, 2, 2}, {22, 0, 2, 2}}},
      {"touching across tiles, the same rows: one", {{15, 5}, {16, 5}}, {all}, {{15, 5, 2, 1}}},
      {"touching across tiles, other rows: apart", {{15, 5}, {16, 6}}, {all}, {{15, 5, 1, 1}, {16, 6, 1, 1}}},
      {"apart in neighbouring tiles: apart", {{2, 5}, {20, 5}}, {all}, {{2, 5, 1, 1}, {20, 5, 1, 1}}},
      {"down across tiles, the same columns: one", {{2, 15}, {2, 16}}, {all}, {{2, 15, 1, 2}}},
      {"down across tiles, other columns: apart", {{2, 15}, {3, 16}}, {all}, {{2, 15, 1, 1}, {3, 16, 1, 1}}},
      {"a block across four tiles: one", block, {all}, {{14, 14, 5, 5}}},
      {"the last, narrow tiles", {{39, 35}}, {all}, {{39, 35, 1, 1}}},
      {"a tile's last row and last column", {{15, 15}}, {all}, {{15, 15, 1, 1}}},
      {"a tile's first and last columns: apart", {{16, 16}, {31, 31}}, {all}, {{16, 16, 1, 1}, {31, 31, 1, 1}}},
      {"a tile's first and last rows", {{16, 16}, {18, 31}}, {all}, {{16, 16, 3, 16}}},
      {"the last column in the first and last rows", {{31, 0}, {31, 15}}, {all}, {{31, 0, 1, 16}}},
      {"a damage rectangle that starts inside a tile, its edge pixels",
       {{13, 3}, {17, 8}},
       {{13, 3, 5, 6}},
       {{13, 3, 1, 1}, {17, 8, 1, 1}}},
      {"outside the damage: not looked at", {{2, 5}, {35, 30}}, {{0, 0, 20, 10}}, {{2, 5, 1, 1}}},
      {"inside a damage rectangle: what differs", {{11, 6}, {13, 7}}, {{10, 6, 4, 2}}, {{11, 6, 3, 2}}},
      {"damage repeated or inside other damage: looked at once",
       {{20, 5}},
       {all, {18, 0, 4, 10}, all},
       {{20, 5, 1, 1}}},
      {"more damage than is looked at one by one: its bounding box", {{20, 5}}, many_damaged, {{20, 5, 1, 1}}},
      {"damage past the frame is cut", {{39, 0}}, {{30, 0, 100, 2}, {W, 0, 5, 5}}, {{39, 0, 1, 1}}},
      {"empty damage: nothing", {{0, 0}, {16, 2}}, {{0, 0, 0, 5}, {16, 0, 0, 5}, {0, 0, 5, 0}}, {}},
  };
  const Bytes base = gradient_frame(W, H);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes current = base;
    for (auto [x, y] : c.changed) current[(std::size_t{y} * W + x) * 4 + 1] ^= 0x40;
    EXPECT_EQ(differing_tiles(base, current, W, H, c.within), c.want);
  }
  EXPECT_TRUE(differing_tiles(base, Bytes(base.size() - 4), W, H, Rects{all}).empty());
  EXPECT_TRUE(differing_tiles(Bytes(base.size() - 4), base, W, H, Rects{all}).empty());
  Bytes alpha = base;
  alpha[(std::size_t{7} * W + 33) * 4 + 3] ^= 0xFF;  // a pixel's alpha alone
  EXPECT_EQ(differing_tiles(base, alpha, W, H, Rects{all}), (Rects{{33, 7, 1, 1}}));
}

// Against the plain reading, on frames whose sides are no multiple of a tile: every piece of the
// damage rectangle cut along the tiles keeps the boxes of its differing pixels, one for each run
// of its differing columns (those fewer than 4 columns apart in one); the rectangles
// found are those boxes, each whole in exactly one rectangle that is their bounding box and as
// large as they are together (joined only where they touch).
TEST(DifferingTiles, MatchesThePixelByPixelBoxesOfEachTile) {
  std::mt19937 rng(20270101);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t w = 1 + rng() % 90, h = 1 + rng() % 70;
    const Bytes base = noise_frame(w, h, round);
    Bytes current = base;
    const int changes = static_cast<int>(rng() % 40);
    for (int i = 0; i < changes; ++i) {
      // Runs of pixels, often on a tile's edges.
      std::uint32_t x = rng() % w, y = rng() % h;
      if (rng() % 2) x = std::min(w - 1, x / kChangeTile * kChangeTile + (rng() % 2 ? kChangeTile - 1 : 0));
      if (rng() % 2) y = std::min(h - 1, y / kChangeTile * kChangeTile + (rng() % 2 ? kChangeTile - 1 : 0));
      for (std::uint32_t n = rng() % 20; n > 0 && x < w; --n, ++x)
        current[(std::size_t{y} * w + x) * 4 + rng() % 4] ^= 1;
    }
    const std::uint32_t dx = rng() % w, dy = rng() % h;
    const PixelRect damage{dx, dy, 1 + static_cast<std::uint32_t>(rng() % (w - dx + 8)),
                           1 + static_cast<std::uint32_t>(rng() % (h - dy + 8))};
    const std::uint32_t x_end = std::min(w, damage.x + damage.width), y_end = std::min(h, damage.y + damage.height);
    std::vector<PixelRect> boxes;
    for (std::uint32_t ty = dy / kChangeTile * kChangeTile; ty < y_end; ty += kChangeTile)
      for (std::uint32_t tx = dx / kChangeTile * kChangeTile; tx < x_end; tx += kChangeTile) {
        const std::uint32_t x0 = std::max(tx, dx), x1 = std::min(tx + kChangeTile, x_end);
        const std::uint32_t y0 = std::max(ty, dy), y1 = std::min(ty + kChangeTile, y_end);
        auto differs = [&](std::uint32_t x, std::uint32_t y) {
          return std::memcmp(&base[(std::size_t{y} * w + x) * 4], &current[(std::size_t{y} * w + x) * 4], 4) != 0;
        };
        std::vector<bool> column(x1 > x0 ? x1 - x0 : 0);
        for (std::uint32_t y = y0; y < y1; ++y)
          for (std::uint32_t x = x0; x < x1; ++x) column[x - x0] = column[x - x0] || differs(x, y);
        // Runs of differing columns, those fewer than 4 same columns apart together.
        for (std::uint32_t x = x0; x < x1;) {
          if (!column[x - x0]) {
            ++x;
            continue;
          }
          std::uint32_t end = x + 1, same = 0;
          for (std::uint32_t k = x + 1; k < x1 && same < 4; ++k) {
            same = column[k - x0] ? 0 : same + 1;
            if (column[k - x0]) end = k + 1;
          }
          std::uint32_t top = h, bottom = 0;
          for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t k = x; k < end; ++k)
              if (differs(k, y)) {
                top = std::min(top, y);
                bottom = std::max(bottom, y + 1);
              }
          boxes.push_back({x, top, end - x, bottom - top});
          x = end;
        }
      }
    const auto found = differing_tiles(base, current, w, h, std::span(&damage, 1));
    auto inside = [](const PixelRect& a, const PixelRect& b) {
      return a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width && a.y + a.height <= b.y + b.height;
    };
    for (const PixelRect& box : boxes)
      EXPECT_EQ(std::ranges::count_if(found, [&](const PixelRect& f) { return inside(box, f); }), 1)
          << box.x << "," << box.y << " " << box.width << "x" << box.height;
    for (const PixelRect& f : found) {
      std::uint64_t area = 0;
      std::uint32_t left = w, top = h, right = 0, bottom = 0;
      for (const PixelRect& box : boxes)
        if (inside(box, f)) {
          area += box.area();
          left = std::min(left, box.x);
          top = std::min(top, box.y);
          right = std::max(right, box.x + box.width);
          bottom = std::max(bottom, box.y + box.height);
        }
      EXPECT_EQ(area, f.area()) << f.x << "," << f.y << " " << f.width << "x" << f.height;
      EXPECT_EQ((PixelRect{left, top, right - left, bottom - top}), f);
    }
  }
}

TEST(StillPacket, ZlibForCompressibleRawForNoise) {
  const Bytes smooth = gradient_frame(640, 360);
  const Bytes packet = encode_video_frame_packet(smooth, 640, 360, 77, 0xBEEF, 0);
  auto f = VideoFrameHeader::decode_packet(packet);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.codec, VideoFrameCodec::ZlibRgba);
  EXPECT_TRUE(f->header.keyframe);
  EXPECT_EQ(f->header.frame_meta, 0xBEEF);
  EXPECT_EQ(f->header.seq, 77u);
  EXPECT_EQ(std::pair(f->header.width, f->header.height), std::pair(640u, 360u));
  EXPECT_EQ(inflate_all(f->payload, smooth.size()), smooth);

  const Bytes noise = noise_frame(64, 64, 9);
  const Bytes raw = encode_video_frame_packet(noise, 64, 64, 1, 0, 0);
  f = VideoFrameHeader::decode_packet(raw);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.codec, VideoFrameCodec::RawRgba);
  EXPECT_EQ(Bytes(f->payload.begin(), f->payload.end()), noise);

  const Bytes scaled = encode_video_frame_packet(gradient_frame(1920, 1080), 1920, 1080, 2, 0, 720);
  f = VideoFrameHeader::decode_packet(scaled);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::pair(f->header.width, f->header.height), std::pair(1280u, 720u));

  EXPECT_TRUE(encode_video_frame_packet(Bytes(10), 64, 64, 1, 0, 0).empty());
}

TEST(WanStill, KeyThenDeltaReconstructsEachFrame) {
  const std::uint32_t w = 320, h = 180;
  Bytes frame1 = gradient_frame(w, h);
  auto first = encode_wan_rgb565_packet_quantized(frame1, w, h, 1, 3, 0, std::nullopt);
  ASSERT_TRUE(first.packet);
  ASSERT_TRUE(first.state);
  auto f = VideoFrameHeader::decode_packet(*first.packet);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.codec, VideoFrameCodec::ZlibRgb565);
  EXPECT_TRUE(f->header.keyframe);
  const Bytes ref = inflate_all(f->payload, w * h * 2);
  EXPECT_EQ(ref, to_rgb565(frame1));

  // One pixel changes: the delta is zero outside that pixel's row.
  Bytes frame2 = frame1;
  frame2[(100 * w + 17) * 4] ^= 0xF8;
  auto second = encode_wan_rgb565_packet_quantized(frame2, w, h, 2, 3, 0, first.state);
  ASSERT_TRUE(second.packet);
  f = VideoFrameHeader::decode_packet(*second.packet);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.codec, VideoFrameCodec::ZlibRgb565Delta);
  EXPECT_FALSE(f->header.keyframe);
  const Bytes delta = inflate_all(f->payload, w * h * 2);
  ASSERT_EQ(delta.size(), ref.size());
  Bytes rebuilt = ref;
  for (std::size_t i = 0; i < delta.size(); ++i) {
    rebuilt[i] ^= delta[i];
    if (i / (w * 2) != 100) {
      ASSERT_EQ(delta[i], 0) << i;
    }
  }
  EXPECT_EQ(rebuilt, to_rgb565(frame2));

  // Nothing changed: no packet, the state moves on.
  auto third = encode_wan_rgb565_packet_quantized(frame2, w, h, 3, 3, 0, second.state);
  EXPECT_FALSE(third.packet);
  EXPECT_TRUE(third.unchanged);
  ASSERT_TRUE(third.state);
  EXPECT_EQ(third.state->rgb565, to_rgb565(frame2));

  // A size change starts over with a whole picture.
  auto resized = encode_wan_rgb565_packet_quantized(gradient_frame(160, 90), 160, 90, 4, 0, 0, third.state);
  ASSERT_TRUE(resized.packet);
  EXPECT_EQ(VideoFrameHeader::decode_packet(*resized.packet)->header.codec, VideoFrameCodec::ZlibRgb565);

  // An invalid frame gives nothing and keeps the previous state.
  auto bad = encode_wan_rgb565_packet_quantized(Bytes(8), w, h, 5, 0, 0, third.state);
  EXPECT_FALSE(bad.packet);
  ASSERT_TRUE(bad.state);
  EXPECT_EQ(bad.state->rgb565, third.state->rgb565);
}

TEST(Compress, FastStreamInflates) {
  const Bytes px = gradient_frame(100, 100);
  EXPECT_EQ(inflate_all(compress_rgba_fast(px), px.size()), px);
  EXPECT_EQ(inflate_all(compress_rgba_fast({}), 0), Bytes{});
}

}  // namespace
