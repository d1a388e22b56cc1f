#include "proto/wire/rect_update.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace wevi_proto::wire;

// A picture whose every pixel differs from its neighbours (so no rectangle is one colour by
// chance), shifted by `salt`.
Bytes picture(std::uint32_t w, std::uint32_t h, std::uint8_t salt) {
  Bytes p(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + salt + i / 4);
  return p;
}

void fill(Bytes& p, std::uint32_t w, const PixelRect& r, std::uint32_t rgba) {
  for (std::uint32_t y = r.y; y < r.y + r.height; ++y)
    for (std::uint32_t x = r.x; x < r.x + r.width; ++x)
      for (int c = 0; c < 4; ++c) p[(std::size_t{y} * w + x) * 4 + c] = static_cast<std::uint8_t>(rgba >> (8 * c));
}

// The pixels of `from` inside `r` copied into `into`.
void copy_rect(const Bytes& from, Bytes& into, std::uint32_t w, const PixelRect& r) {
  for (std::uint32_t y = r.y; y < r.y + r.height; ++y)
    for (std::uint32_t x = r.x; x < r.x + r.width; ++x)
      for (int c = 0; c < 4; ++c) into[(std::size_t{y} * w + x) * 4 + c] = from[(std::size_t{y} * w + x) * 4 + c];
}

TEST(RectUpdate, RoundTripsTheChangedRectanglesOverThePictureBefore) {
  constexpr std::uint32_t W = 64, H = 48;
  const struct {
    std::string name;
    std::vector<PixelRect> changed;  // where the new picture differs
    std::vector<PixelRect> sent;     // what the update names (cut at the edges)
    std::vector<bool> one_colour;    // per sent rectangle after the cut
    bool solid = false;              // the changes are painted in one colour
  } cases[] = {
      {"one rectangle", {{10, 5, 20, 7}}, {{10, 5, 20, 7}}, {false}},
      {"one rectangle of one colour", {{10, 5, 20, 7}}, {{10, 5, 20, 7}}, {true}, true},
      {"many",
       {{0, 0, 3, 3}, {30, 20, 5, 9}, {60, 40, 4, 8}},
       {{0, 0, 3, 3}, {30, 20, 5, 9}, {60, 40, 4, 8}},
       {false, false, false}},
      {"overlapping", {{5, 5, 10, 10}, {8, 8, 10, 10}}, {{5, 5, 10, 10}, {8, 8, 10, 10}}, {false, false}},
      {"edge rectangles",
       {{0, 0, W, 1}, {W - 1, 0, 1, H}, {0, H - 1, W, 1}},
       {{0, 0, W, 1}, {W - 1, 0, 1, H}, {0, H - 1, W, 1}},
       {false, false, false}},
      {"past the edges, cut", {{50, 40, 100, 100}}, {{50, 40, 14, 8}}, {false}},
      {"one pixel", {{63, 47, 1, 1}}, {{63, 47, 1, 1}}, {true}},
      {"the whole frame", {{0, 0, W, H}}, {{0, 0, W, H}}, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = picture(W, H, 1);
    Bytes after = before;
    const Bytes other = picture(W, H, 99);
    for (const auto& r : c.changed) {
      if (c.solid)
        fill(after, W, r, 0xFF112233);
      else
        copy_rect(other, after, W, {r.x, r.y, std::min(r.width, W - r.x), std::min(r.height, H - r.y)});
    }
    Bytes payload;
    ASSERT_TRUE(append_rect_update(payload, 41, after, W, H, c.changed));
    const auto got = decode_rect_update(payload, W, H);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->base_seq, 41u);
    ASSERT_EQ(got->pieces.size(), c.sent.size());
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      EXPECT_EQ(got->pieces[i].rect, c.sent[i]);
      EXPECT_EQ(got->pieces[i].one_colour, c.one_colour[i]);
    }
    Bytes rebuilt = before;
    apply_rect_update(*got, rebuilt, W);
    EXPECT_EQ(rebuilt, after);
  }
}

TEST(RectUpdate, OneColourIsFourBytesAndPixelsAreRaw) {
  Bytes p = picture(100, 100, 3);
  fill(p, 100, {0, 0, 50, 50}, 0xFF00FF00);
  Bytes solid, raw;
  ASSERT_TRUE(append_rect_update(solid, 1, p, 100, 100, std::vector<PixelRect>{{0, 0, 50, 50}}));
  ASSERT_TRUE(append_rect_update(raw, 1, p, 100, 100, std::vector<PixelRect>{{50, 50, 50, 50}}));
  EXPECT_EQ(solid.size(), 6u + 17u + 4u);
  EXPECT_EQ(raw.size(), 6u + 17u + 50u * 50u * 4u);
  // A packet of one colour holds no room for the pixels it does not carry (a screen filled with
  // one colour is queued as a few bytes, not as the screen's size).
  EXPECT_LT(solid.capacity(), 50u * 50u * 4u);
}

TEST(RectUpdate, NothingToSendLeavesTheBufferAsItWas) {
  const Bytes p = picture(8, 8, 0);
  const struct {
    std::string name;
    std::vector<PixelRect> rects;
  } cases[] = {
      {"no rectangle", {}},
      {"empty rectangles", {{1, 1, 0, 4}, {2, 2, 3, 0}}},
      {"outside the frame", {{8, 0, 2, 2}, {0, 9, 1, 1}}},
      {"too many", std::vector<PixelRect>(kMaxUpdateRects + 1, PixelRect{0, 0, 1, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out{7};
    EXPECT_FALSE(append_rect_update(out, 1, p, 8, 8, c.rects));
    EXPECT_EQ(out, Bytes{7});
  }
  Bytes out;
  EXPECT_FALSE(append_rect_update(out, 1, ByteView(p).first(10), 8, 8, std::vector<PixelRect>{{0, 0, 1, 1}}));
}

TEST(RectUpdate, FaultTexts) {
  const Bytes p = picture(8, 8, 0);
  Bytes good;
  ASSERT_TRUE(append_rect_update(good, 5, p, 8, 8, std::vector<PixelRect>{{2, 2, 2, 2}}));
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes longer = good;
  longer.push_back(0);
  const struct {
    Bytes payload;
    std::uint32_t w, h;
    const char* error;
  } cases[] = {
      {Bytes{1, 2, 3}, 8, 8, "truncated rectangle update"},
      {with(4, 0), 8, 8, "rectangle count 0 out of range"},
      {with(4, 2), 8, 8, "truncated rectangle update"},
      {with(6, 7), 8, 8, "rectangle 2x2 at (7, 2) outside picture 8x8"},
      {good, 3, 3, "rectangle 2x2 at (2, 2) outside picture 3x3"},
      {with(14, 0), 8, 8, "rectangle 0x2 at (2, 2) outside picture 8x8"},
      {with(22, 2), 8, 8, "unknown rectangle form 2"},
      {Bytes(good.begin(), good.end() - 1), 8, 8, "truncated rectangle pixels"},
      {longer, 8, 8, "bytes after the last rectangle"},
  };
  for (const auto& c : cases) {
    const auto got = decode_rect_update(c.payload, c.w, c.h);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().message, c.error);
  }
}

}  // namespace
