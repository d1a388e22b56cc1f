#pragma once
// 1920x1080 RGBA test pictures shared by the picture benchmarks: a desktop
// (flat panels and lines of small dark "words") and a noisy photo-like
// gradient, both from fixed seeds.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace wevi_bench {

inline constexpr std::uint32_t kFrameWidth = 1920, kFrameHeight = 1080;

inline std::vector<std::uint8_t> desktop_frame() {
  constexpr std::uint32_t kW = kFrameWidth, kH = kFrameHeight;
  std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * kW + x) * 4;
      std::uint8_t r = 236, g = 238, b = 241;
      if (y < 32 || y > kH - 48) r = 40, g = 44, b = 52;
      if (x > 300 && x < 1500 && y > 120 && y < 900) r = g = b = 255;
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  for (std::uint32_t line = 140; line < 880; line += 18)
    for (std::uint32_t x = 320; x < 1480;) {
      const std::uint32_t word = 20 + rng() % 60;
      for (std::uint32_t dy = 0; dy < 11; ++dy)
        for (std::uint32_t dx = 0; dx < word && x + dx < 1480; ++dx)
          if ((rng() & 3) == 0) {
            std::uint8_t* p = px.data() + (std::size_t{line + dy} * kW + x + dx) * 4;
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(20 + rng() % 60);
          }
      x += word + 8;
    }
  return px;
}

inline std::vector<std::uint8_t> photo_frame() {
  constexpr std::uint32_t kW = kFrameWidth, kH = kFrameHeight;
  std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4);
  std::mt19937 rng(11);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * kW + x) * 4;
      const int n = static_cast<int>(rng() % 24) - 12;
      p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / kW) + n, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / kH) + n, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(128 + n * 3, 0, 255));
      p[3] = 255;
    }
  return px;
}

}  // namespace wevi_bench
