// Still-frame encoders against named peers on the same frames:
//   png_1080p_vs_libpng    our PNG of two 1920x1080 frames (a desktop-like one
//                          with flat areas and text-like strokes, a noisy
//                          photo-like one) against libpng at compression
//                          level 1 without filters
//   dirty_rect_vs_memcmp   the RGB565 change rectangle of two frames that
//                          differ in one small area against memcmp of two
//                          equal buffers of that size (a full scan)
// Each "ratio" line is the peer's time over ours (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/frames.hpp"
#include "support/ratio_recorder.hpp"
#include "zivara/media/still_encoders.hpp"

namespace {

using wevi_zivara::server::Bytes;

constexpr std::uint32_t kW = wevi_bench::kFrameWidth, kH = wevi_bench::kFrameHeight;

const std::vector<Bytes>& frames() {
  static const std::vector<Bytes> f = {wevi_bench::desktop_frame(), wevi_bench::photo_frame()};
  return f;
}

// Both sides encode each frame once before timing (first-touch costs of buffers).
void png_ours(benchmark::State& state) {
  for (const Bytes& f : frames()) benchmark::DoNotOptimize(wevi_zivara::server::encode_rgba_png(kW, kH, f));
  for (auto _ : state)
    for (const Bytes& f : frames()) {
      auto png = wevi_zivara::server::encode_rgba_png(kW, kH, f);
      benchmark::DoNotOptimize(png->data());
    }
}

Bytes encode_libpng(const Bytes& f) {
  Bytes out;
  png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(w);
  png_set_write_fn(
      w, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_compression_level(w, 1);
  png_set_filter(w, 0, PNG_FILTER_NONE);
  png_set_IHDR(w, info, kW, kH, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w, info);
  for (std::uint32_t y = 0; y < kH; ++y) png_write_row(w, f.data() + std::size_t{y} * kW * 4);
  png_write_end(w, nullptr);
  png_destroy_write_struct(&w, &info);
  return out;
}

void png_libpng(benchmark::State& state) {
  for (const Bytes& f : frames()) benchmark::DoNotOptimize(encode_libpng(f));
  for (auto _ : state)
    for (const Bytes& f : frames()) benchmark::DoNotOptimize(encode_libpng(f));
}

Bytes rgb565_of(const Bytes& rgba) {
  Bytes out(rgba.size() / 2);
  for (std::size_t i = 0; i < rgba.size() / 4; ++i) {
    const auto v =
        static_cast<std::uint16_t>(((rgba[4 * i] >> 3) << 11) | ((rgba[4 * i + 1] >> 2) << 5) | (rgba[4 * i + 2] >> 3));
    std::memcpy(out.data() + 2 * i, &v, 2);
  }
  return out;
}

void dirty_rect_ours(benchmark::State& state) {
  const Bytes a = rgb565_of(frames()[0]);
  Bytes b = a;
  for (std::uint32_t y = 500; y < 520; ++y)  // a small changed area, like a blinking caret
    for (std::uint32_t x = 900; x < 940; ++x) b[(std::size_t{y} * kW + x) * 2] ^= 0x1F;
  for (auto _ : state) {
    auto r = wevi_zivara::server::compute_dirty_rect_rgb565(a, b, kW, kH);
    benchmark::DoNotOptimize(r);
  }
}

void dirty_rect_memcmp(benchmark::State& state) {
  const Bytes a = rgb565_of(frames()[0]);
  const Bytes b = a;
  for (auto _ : state) {
    int r = std::memcmp(a.data(), b.data(), a.size());
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("png/ours", png_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("png/libpng", png_libpng)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("dirty_rect/ours", dirty_rect_ours)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("dirty_rect/memcmp", dirty_rect_memcmp)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  rec.print_ratio("png_1080p_vs_libpng", "png/libpng", "png/ours");
  rec.print_ratio("dirty_rect_vs_memcmp", "dirty_rect/memcmp", "dirty_rect/ours");
  return 0;
}
