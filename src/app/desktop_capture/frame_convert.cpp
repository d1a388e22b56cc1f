#include "app/desktop_capture/frame_convert.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "proto/cpu/features.hpp"

namespace wevi_zivara_app_lib::desktop_host {

namespace {

constexpr std::uint64_t kPixelLimit = 1ull << 62;

}  // namespace

void FrameHasher::update(const std::uint8_t* data, std::size_t size) {
  total_ += size;
  if (pending_size_ > 0) {
    const std::size_t take = std::min(size, sizeof pending_ - pending_size_);
    std::memcpy(pending_ + pending_size_, data, take);
    pending_size_ += take;
    data += take;
    size -= take;
    if (pending_size_ < sizeof pending_) return;
    mix(lanes_, pending_);
    pending_size_ = 0;
  }
  Lanes l = lanes_;  // in registers: the lanes cannot alias the bytes
  for (; size >= 32; data += 32, size -= 32) mix(l, data);
  lanes_ = l;
  std::memcpy(pending_, data, size);
  pending_size_ = size;
}

std::optional<FrameHasher::Lanes> FrameHasher::lanes_at_block_boundary() const {
  if (pending_size_ != 0) return std::nullopt;
  return lanes_;
}

void FrameHasher::resume(const Lanes& lanes, std::size_t bytes) {
  lanes_ = lanes;
  total_ += bytes;
}

std::uint64_t FrameHasher::finish(std::uint32_t width, std::uint32_t height) const {
  std::uint64_t h =
      std::rotl(lanes_.a, 5) ^ std::rotl(lanes_.b, 17) ^ std::rotl(lanes_.c, 31) ^ std::rotl(lanes_.d, 47);
  std::size_t i = 0;
  for (; i + 8 <= pending_size_; i += 8) h = (h ^ word(pending_ + i)) * kP;
  for (; i < pending_size_; ++i) h = (h ^ pending_[i]) * kP;
  return h ^ total_ ^ ((static_cast<std::uint64_t>(width) << 32) | height);
}

std::uint64_t frame_hash(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  FrameHasher h;
  h.update(rgba.data(), rgba.size());
  return h.finish(width, height);
}

void draw_cursor_argb(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                      const unsigned long* pixels, std::uint32_t cursor_width, std::uint32_t cursor_height,
                      std::int64_t left, std::int64_t top) {
  if (rgba.size() < std::size_t{width} * height * 4) return;
  for (std::uint32_t cy = 0; cy < cursor_height; ++cy) {
    const std::int64_t fy = top + cy;
    if (fy < 0 || fy >= height) continue;
    for (std::uint32_t cx = 0; cx < cursor_width; ++cx) {
      const std::int64_t fx = left + cx;
      if (fx < 0 || fx >= width) continue;
      const auto argb = static_cast<std::uint32_t>(pixels[std::size_t{cy} * cursor_width + cx]);
      const unsigned alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(fy) * width + static_cast<std::size_t>(fx)) * 4];
      const unsigned channel[3] = {(argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF};
      for (int k = 0; k < 3; ++k)
        p[k] = static_cast<std::uint8_t>(std::min(255u, (p[k] * (255 - alpha) + 127) / 255 + channel[k]));
      p[3] = 255;
    }
  }
}

std::optional<RgbaImage> downscale_rgba_short_edge(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> rgba, std::uint32_t max_short_edge) {
  if (width == 0 || height == 0 || max_short_edge == 0) return std::nullopt;
  if (std::min(width, height) <= max_short_edge) return std::nullopt;
  const std::uint64_t W = width, H = height;
  if (W * H >= kPixelLimit || rgba.size() < W * H * 4) return std::nullopt;
  const double scale = static_cast<double>(max_short_edge) / static_cast<double>(std::min(width, height));
  auto side = [&](std::uint64_t n) {
    const double v = std::clamp(std::round(static_cast<double>(n) * scale), 0.0, 4294967295.0);
    std::uint64_t s = static_cast<std::uint64_t>(v) & ~1ull;
    return std::max<std::uint64_t>(s, 160);
  };
  const std::uint64_t W2 = side(W), H2 = side(H);
  if (W2 >= W && H2 >= H) return std::nullopt;
  RgbaImage out{static_cast<std::uint32_t>(W2), static_cast<std::uint32_t>(H2), {}};
  out.rgba.resize(W2 * H2 * 4);
  std::vector<std::uint64_t> x0s(W2);
  for (std::uint64_t c = 0; c < W2; ++c) x0s[c] = std::min(W * c / W2, W - 1);
  std::uint8_t* o = out.rgba.data();
  for (std::uint64_t r = 0; r < H2; ++r) {
    const std::uint64_t y0 = std::min(H * r / H2, H - 1), y1 = std::min(y0 + 1, H - 1);
    const std::uint8_t* row0 = rgba.data() + y0 * W * 4;
    const std::uint8_t* row1 = rgba.data() + y1 * W * 4;
    for (std::uint64_t c = 0; c < W2; ++c, o += 4) {
      const std::uint64_t x0 = x0s[c], x1 = std::min(x0 + 1, W - 1);
      for (int k = 0; k < 3; ++k) {
        const unsigned sum = row0[x0 * 4 + k] + row0[x1 * 4 + k] + row1[x0 * 4 + k] + row1[x1 * 4 + k];
        o[k] = static_cast<std::uint8_t>((sum + 2) / 4);
      }
      o[3] = 255;
    }
  }
  return out;
}

}  // namespace wevi_zivara_app_lib::desktop_host

namespace wevi_zivara_app_lib::desktop_host::platform {

namespace {

bool ppm_space(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

enum class NumberError { Malformed, Overflow };

// Skips white space and comments, then reads a run of digits.
std::expected<std::uint32_t, NumberError> ppm_number(std::span<const std::uint8_t> b, std::size_t& i) {
  for (;;) {
    if (i >= b.size()) return std::unexpected(NumberError::Malformed);
    if (ppm_space(b[i])) {
      ++i;
    } else if (b[i] == '#') {
      while (i < b.size() && b[i] != '\n') ++i;
      if (i >= b.size()) return std::unexpected(NumberError::Malformed);
      ++i;
    } else {
      break;
    }
  }
  if (b[i] < '0' || b[i] > '9') return std::unexpected(NumberError::Malformed);
  std::uint64_t v = 0;
  for (; i < b.size() && b[i] >= '0' && b[i] <= '9'; ++i) {
    v = v * 10 + (b[i] - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(NumberError::Overflow);
  }
  return static_cast<std::uint32_t>(v);
}

std::uint8_t scale_sample(std::uint64_t s, std::uint64_t maxval) {
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (s * 255 + maxval / 2) / maxval));
}

using V4 = std::uint32_t __attribute__((vector_size(16)));

// 32 bits per pixel with red in the third byte (the usual X layout): R and B trade places.
void swap_red_blue_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  std::size_t i = 0;
  const V4 green = {0xFF00u, 0xFF00u, 0xFF00u, 0xFF00u};
  const V4 low = {0xFFu, 0xFFu, 0xFFu, 0xFFu};
  const V4 alpha = {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u};
  for (; i + 8 <= pixels; i += 8) {
    V4 v[2];
    std::memcpy(v, src + i * 4, 32);
    for (V4& x : v) x = ((x >> 16) & low) | (x & green) | ((x & low) << 16) | alpha;
    std::memcpy(dst + i * 4, v, 32);
  }
  for (; i < pixels; ++i) {
    std::uint32_t x;
    std::memcpy(&x, src + i * 4, 4);
    x = ((x >> 16) & 0xFFu) | (x & 0xFF00u) | ((x & 0xFFu) << 16) | 0xFF000000u;
    std::memcpy(dst + i * 4, &x, 4);
  }
}

// 32 bits per pixel already in R, G, B order: only the alpha byte is set.
void set_alpha_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  std::size_t i = 0;
  const V4 alpha = {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u};
  for (; i + 8 <= pixels; i += 8) {
    V4 v[2];
    std::memcpy(v, src + i * 4, 32);
    for (V4& x : v) x |= alpha;
    std::memcpy(dst + i * 4, v, 32);
  }
  for (; i < pixels; ++i) {
    std::uint32_t x;
    std::memcpy(&x, src + i * 4, 4);
    x |= 0xFF000000u;
    std::memcpy(dst + i * 4, &x, 4);
  }
}

// 8 pixels of a 32-bit row with AVX2: R and B trade places by a byte shuffle (or stay, with
// `Swap` false) and alpha is set.
template <bool Swap>
__attribute__((target("avx2"))) inline void rgbx8_avx2(const std::uint8_t* src, std::uint8_t* dst) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(src));
  if constexpr (Swap)
    v = _mm256_shuffle_epi8(v, _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5,
                                                4, 7, 10, 9, 8, 11, 14, 13, 12, 15));
  _mm256_storeu_si256(reinterpret_cast<__m256i_u*>(dst),
                      _mm256_or_si256(v, _mm256_set1_epi32(static_cast<int>(0xFF000000u))));
}

// A 32-bit row with AVX2. With `hash`, each 32-byte block is mixed into the lanes right after
// it is stored, so that the mixing overlaps the loads of the next blocks instead of reading
// the row again; the tail goes through `update` as usual.
template <bool Swap>
__attribute__((target("avx2"))) void rgbx_row_avx2(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels,
                                                   desktop_host::FrameHasher* hash) {
  std::size_t i = 0;
  std::optional<desktop_host::FrameHasher::Lanes> lanes;
  if (hash != nullptr) lanes = hash->lanes_at_block_boundary();
  if (lanes) {
    desktop_host::FrameHasher::Lanes l = *lanes;
    for (; i + 8 <= pixels; i += 8) {
      rgbx8_avx2<Swap>(src + i * 4, dst + i * 4);
      desktop_host::FrameHasher::mix(l, dst + i * 4);
    }
    hash->resume(l, i * 4);
  } else {
    for (; i + 8 <= pixels; i += 8) rgbx8_avx2<Swap>(src + i * 4, dst + i * 4);
  }
  const std::size_t mixed = lanes ? i : 0;
  (Swap ? swap_red_blue_row : set_alpha_row)(src + i * 4, dst + i * 4, pixels - i);
  if (hash != nullptr) hash->update(dst + mixed * 4, (pixels - mixed) * 4);
}

void rgb24_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, bool red_first) {
  const int r = red_first ? 0 : 2, b = red_first ? 2 : 0;
  for (std::size_t i = 0; i < pixels; ++i, src += 3, dst += 4) {
    dst[0] = src[r];
    dst[1] = src[1];
    dst[2] = src[b];
    dst[3] = 255;
  }
}

void rgb565_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, src += 2, dst += 4) {
    const unsigned v = src[0] | (src[1] << 8);
    const unsigned r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
    dst[0] = static_cast<std::uint8_t>((r << 3) | (r >> 2));
    dst[1] = static_cast<std::uint8_t>((g << 2) | (g >> 4));
    dst[2] = static_cast<std::uint8_t>((b << 3) | (b >> 2));
    dst[3] = 255;
  }
}

}  // namespace

std::expected<PpmImage, std::string> parse_ppm_p6_to_rgba(std::span<const std::uint8_t> b) {
  if (b.size() < 11 || b[0] != 'P' || b[1] != '6' || !(ppm_space(b[2]) || b[2] == '#'))
    return std::unexpected(std::string("invalid PPM P6 magic header"));
  std::size_t i = 2;
  std::uint32_t numbers[3];
  for (std::uint32_t& n : numbers) {
    auto v = ppm_number(b, i);
    if (!v)
      return std::unexpected(std::string(v.error() == NumberError::Overflow ? "PPM dimension overflow"
                                                                            : "truncated or malformed PPM P6 header"));
    n = *v;
  }
  if (i >= b.size() || !ppm_space(b[i]))
    return std::unexpected(std::string("missing single whitespace delimiter after PPM maxval"));
  ++i;
  const auto [width, height, maxval] = numbers;
  if (width < 1 || width > 16384 || height < 1 || height > 16384)
    return std::unexpected(fmt::format("unsupported PPM dimensions {}x{}", width, height));
  if (maxval < 1 || maxval > 65535) return std::unexpected(fmt::format("unsupported PPM maxval {}", maxval));
  const std::span<const std::uint8_t> raster = b.subspan(i);
  const std::size_t pixels = std::size_t{width} * height;
  // The raster is checked before the output is made: a header alone never allocates.
  if (maxval > 255 && raster.size() < pixels * 6) return std::unexpected(std::string("truncated 16-bit PPM P6 raster"));
  if (raster.size() < pixels * 3)
    return std::unexpected(
        fmt::format("truncated PPM P6 raster: expected {} bytes, got {}", pixels * 3, raster.size()));
  PpmImage out{width, height, std::vector<std::uint8_t>(pixels * 4)};
  std::uint8_t* o = out.rgba.data();
  if (maxval > 255) {
    for (std::size_t p = 0; p < pixels; ++p, o += 4) {
      for (int k = 0; k < 3; ++k) o[k] = scale_sample((raster[p * 6 + k * 2] << 8) | raster[p * 6 + k * 2 + 1], maxval);
      o[3] = 255;
    }
  } else if (maxval == 255) {
    rgb24_row(raster.data(), o, pixels, true);
  } else {
    for (std::size_t p = 0; p < pixels; ++p, o += 4) {
      for (int k = 0; k < 3; ++k) o[k] = scale_sample(raster[p * 3 + k], maxval);
      o[3] = 255;
    }
  }
  return out;
}

bool swizzle_bgra_to_rgba_into(const std::uint8_t* data, std::size_t size, const XImageLayout& l,
                               std::vector<std::uint8_t>& out, desktop_host::FrameHasher* hash, RowKernel kernel) {
  const std::uint64_t w = l.width, h = l.height;
  if (w == 0 || h == 0 || w * h >= kPixelLimit) return false;
  if (l.bits_per_pixel != 16 && l.bits_per_pixel != 24 && l.bits_per_pixel != 32) return false;
  const std::uint64_t row = w * (l.bits_per_pixel / 8);
  const std::uint64_t stride = std::max<std::uint64_t>(l.bytes_per_line, row);
  const unsigned __int128 needed = row + static_cast<unsigned __int128>(h - 1) * stride;
  // Checked before the output grows: a layout that the data cannot fill never allocates.
  if (data == nullptr || needed > size) return false;
  out.resize(w * h * 4, 255);
  const bool rgb_order = l.red_mask == 0xFF && (l.bits_per_pixel != 32 || l.blue_mask == 0xFF0000);
  const bool wide = kernel == RowKernel::Widest && wevi_proto::cpu::has_avx2();
  std::uint8_t* dst = out.data();
  for (std::uint64_t y = 0; y < h; ++y, dst += w * 4) {
    const std::uint8_t* src = data + y * stride;
    switch (l.bits_per_pixel) {
      case 32:
        if (wide) {
          rgb_order ? rgbx_row_avx2<false>(src, dst, w, hash) : rgbx_row_avx2<true>(src, dst, w, hash);
          continue;  // hashed as it went
        }
        rgb_order ? set_alpha_row(src, dst, w) : swap_red_blue_row(src, dst, w);
        break;
      case 24:
        rgb24_row(src, dst, w, rgb_order);
        break;
      default:
        rgb565_row(src, dst, w);
    }
    if (hash != nullptr) hash->update(dst, w * 4);
  }
  return true;
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
