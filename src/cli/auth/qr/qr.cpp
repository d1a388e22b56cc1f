#include "cli/auth/qr/qr.hpp"

#include <algorithm>
#include <array>

namespace wevi_cli::auth {

namespace {

// Level L of ISO/IEC 18004 Table 9 and the alignment centres of its Annex E.
struct VersionRow {
  int ec_per_block;
  int g1_blocks, g1_data, g2_blocks, g2_data;
  std::array<int, 3> align;  // 0 = unused
};
constexpr std::array<VersionRow, 12> kVersions{{
    {7, 1, 19, 0, 0, {0, 0, 0}},
    {10, 1, 34, 0, 0, {6, 18, 0}},
    {15, 1, 55, 0, 0, {6, 22, 0}},
    {20, 1, 80, 0, 0, {6, 26, 0}},
    {26, 1, 108, 0, 0, {6, 30, 0}},
    {18, 2, 68, 0, 0, {6, 34, 0}},
    {20, 2, 78, 0, 0, {6, 22, 38}},
    {24, 2, 97, 0, 0, {6, 24, 42}},
    {30, 2, 116, 0, 0, {6, 26, 46}},
    {18, 2, 68, 2, 69, {6, 28, 50}},
    {20, 4, 81, 0, 0, {6, 30, 54}},
    {24, 2, 92, 2, 93, {6, 32, 58}},
}};

constexpr int data_codewords(const VersionRow& v) { return v.g1_blocks * v.g1_data + v.g2_blocks * v.g2_data; }

// Level L, mask 000, already masked.
constexpr std::uint32_t kFormatBits = 0x77C4;

// GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1.
struct Gf {
  std::array<std::uint8_t, 512> exp{};
  std::array<std::uint8_t, 256> log{};
  constexpr Gf() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
  constexpr std::uint8_t mul(std::uint8_t a, std::uint8_t b) const {
    return (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
  }
};
constexpr Gf kGf;

// (x - a^0)(x - a^1)...(x - a^(n-1)) without its leading 1, highest power first.
std::vector<std::uint8_t> generator(int n) {
  std::vector<std::uint8_t> g(n, 0);
  g[n - 1] = 1;  // the polynomial "1"
  std::uint8_t root = 1;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      g[j] = kGf.mul(g[j], root);
      if (j + 1 < n) g[j] ^= g[j + 1];
    }
    root = kGf.mul(root, 2);
  }
  return g;
}

void remainder(std::span<const std::uint8_t> data, std::span<const std::uint8_t> gen, std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  const std::size_t n = gen.size();
  for (const std::uint8_t b : data) {
    const std::uint8_t factor = b ^ out[0];
    std::copy(out.begin() + 1, out.end(), out.begin());
    out[n - 1] = 0;
    for (std::size_t i = 0; i < n; ++i) out[i] ^= kGf.mul(gen[i], factor);
  }
}

int choose_version(std::size_t bytes) {
  for (int v = 1; v <= 12; ++v) {
    const std::size_t count_bits = v <= 9 ? 8 : 16;
    if (4 + count_bits + 8 * bytes <= static_cast<std::size_t>(8 * data_codewords(kVersions[v - 1]))) return v;
  }
  return 0;
}

// Mode, count, bytes, terminator, padding: the data codewords of `version`.
std::vector<std::uint8_t> data_stream(std::string_view text, int version) {
  const int capacity = data_codewords(kVersions[version - 1]);
  std::vector<std::uint8_t> out;
  out.reserve(capacity);
  std::uint32_t acc = 0;
  int bits = 0;
  const auto put = [&](std::uint32_t value, int n) {
    acc = (acc << n) | value;
    bits += n;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
    acc &= (1u << bits) - 1;
  };
  put(0b0100, 4);
  put(static_cast<std::uint32_t>(text.size()), version <= 9 ? 8 : 16);
  for (const char c : text) put(static_cast<std::uint8_t>(c), 8);
  const int used = static_cast<int>(out.size()) * 8 + bits;
  put(0, std::min(4, capacity * 8 - used));
  if (bits > 0) put(0, 8 - bits);
  for (std::uint8_t pad = 0xEC; static_cast<int>(out.size()) < capacity; pad ^= 0xEC ^ 0x11) out.push_back(pad);
  return out;
}

// The blocks with their error correction, interleaved.
std::vector<std::uint8_t> final_codewords(const std::vector<std::uint8_t>& data, const VersionRow& v) {
  const int blocks = v.g1_blocks + v.g2_blocks;
  const int n = v.ec_per_block;
  const auto gen = generator(n);
  std::vector<std::uint8_t> ec(static_cast<std::size_t>(blocks) * n);
  std::vector<std::span<const std::uint8_t>> parts;
  std::size_t at = 0;
  for (int b = 0; b < blocks; ++b) {
    const std::size_t len = b < v.g1_blocks ? v.g1_data : v.g2_data;
    parts.emplace_back(data.data() + at, len);
    at += len;
    remainder(parts.back(), gen, std::span(ec).subspan(static_cast<std::size_t>(b) * n, n));
  }
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + ec.size());
  const std::size_t longest = std::max(v.g1_data, v.g2_data);
  for (std::size_t i = 0; i < longest; ++i)
    for (const auto& p : parts)
      if (i < p.size()) out.push_back(p[i]);
  for (int i = 0; i < n; ++i)
    for (int b = 0; b < blocks; ++b) out.push_back(ec[static_cast<std::size_t>(b) * n + i]);
  return out;
}

class Matrix {
 public:
  explicit Matrix(int size) : size_(size), dark_(static_cast<std::size_t>(size) * size), function_(dark_.size()) {}
  void set_function(int row, int col, bool dark) {
    const auto i = index(row, col);
    dark_[i] = dark;
    function_[i] = 1;
  }
  bool is_function(int row, int col) const { return function_[index(row, col)] != 0; }
  void set(int row, int col, bool dark) { dark_[index(row, col)] = dark; }
  int size() const { return size_; }
  std::vector<std::uint8_t> take() && { return std::move(dark_); }

 private:
  std::size_t index(int row, int col) const { return static_cast<std::size_t>(row) * size_ + col; }
  int size_;
  std::vector<std::uint8_t> dark_, function_;
};

// A finder pattern with its light separator, centred at (row, col); parts outside the
// symbol are skipped.
void draw_finder(Matrix& m, int row, int col) {
  for (int dr = -4; dr <= 4; ++dr)
    for (int dc = -4; dc <= 4; ++dc) {
      const int r = row + dr, c = col + dc;
      if (r < 0 || c < 0 || r >= m.size() || c >= m.size()) continue;
      const int ring = std::max(std::abs(dr), std::abs(dc));
      m.set_function(r, c, ring != 2 && ring != 4);
    }
}

void draw_alignment(Matrix& m, int row, int col) {
  for (int dr = -2; dr <= 2; ++dr)
    for (int dc = -2; dc <= 2; ++dc) m.set_function(row + dr, col + dc, std::max(std::abs(dr), std::abs(dc)) != 1);
}

void draw_function_patterns(Matrix& m, int version, const VersionRow& v) {
  const int size = m.size();
  for (int i = 0; i < size; ++i) {
    m.set_function(6, i, i % 2 == 0);
    m.set_function(i, 6, i % 2 == 0);
  }
  draw_finder(m, 3, 3);
  draw_finder(m, 3, size - 4);
  draw_finder(m, size - 4, 3);
  const int count = static_cast<int>(std::count_if(v.align.begin(), v.align.end(), [](int a) { return a != 0; }));
  for (int i = 0; i < count; ++i)
    for (int j = 0; j < count; ++j) {
      const bool on_finder = (i == 0 && j == 0) || (i == 0 && j == count - 1) || (i == count - 1 && j == 0);
      if (!on_finder) draw_alignment(m, v.align[i], v.align[j]);
    }
  // Both format copies (bit 0 is the least significant), then the dark module.
  const auto bit = [](std::uint32_t word, int i) { return ((word >> i) & 1) != 0; };
  for (int i = 0; i <= 5; ++i) m.set_function(i, 8, bit(kFormatBits, i));
  m.set_function(7, 8, bit(kFormatBits, 6));
  m.set_function(8, 8, bit(kFormatBits, 7));
  m.set_function(8, 7, bit(kFormatBits, 8));
  for (int i = 9; i < 15; ++i) m.set_function(8, 14 - i, bit(kFormatBits, i));
  for (int i = 0; i < 8; ++i) m.set_function(8, size - 1 - i, bit(kFormatBits, i));
  for (int i = 8; i < 15; ++i) m.set_function(size - 15 + i, 8, bit(kFormatBits, i));
  m.set_function(size - 8, 8, true);
  if (version >= 7) {
    std::uint32_t rem = static_cast<std::uint32_t>(version);
    for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    const std::uint32_t info = static_cast<std::uint32_t>(version) << 12 | rem;
    for (int i = 0; i < 18; ++i) {
      const int a = size - 11 + i % 3, b = i / 3;
      m.set_function(b, a, bit(info, i));
      m.set_function(a, b, bit(info, i));
    }
  }
}

// The zigzag, mask 000 applied to every data module (remainder bits included).
void place_data(Matrix& m, const std::vector<std::uint8_t>& codewords) {
  const int size = m.size();
  const std::size_t total_bits = codewords.size() * 8;
  std::size_t i = 0;
  for (int right = size - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    const bool upward = ((right + 1) & 2) == 0;
    for (int vert = 0; vert < size; ++vert) {
      const int row = upward ? size - 1 - vert : vert;
      for (int j = 0; j < 2; ++j) {
        const int col = right - j;
        if (m.is_function(row, col)) continue;
        bool dark = false;
        if (i < total_bits) {
          dark = ((codewords[i >> 3] >> (7 - (i & 7))) & 1) != 0;
          ++i;
        }
        m.set(row, col, dark != ((row + col) % 2 == 0));
      }
    }
  }
}

}  // namespace

std::optional<QrSymbol> encode_cli_qr(std::string_view text) {
  const int version = choose_version(text.size());
  if (version == 0) return std::nullopt;
  const VersionRow& v = kVersions[version - 1];
  const int size = 4 * version + 17;
  Matrix m(size);
  draw_function_patterns(m, version, v);
  place_data(m, final_codewords(data_stream(text, version), v));
  return QrSymbol{version, size, std::move(m).take()};
}

std::string draw_qr_half_blocks(std::span<const std::uint8_t> dark, int size) {
  static constexpr std::string_view kGlyph[4] = {
      "\xE2\x96\x88",  // light over light: full block
      "\xE2\x96\x80",  // light over dark: upper half
      "\xE2\x96\x84",  // dark over light: lower half
      " ",             // dark over dark
  };
  const int side = size + 4;
  const auto is_dark = [&](int row, int col) {
    row -= 2;
    col -= 2;
    return row >= 0 && col >= 0 && row < size && col < size && dark[static_cast<std::size_t>(row) * size + col] != 0;
  };
  std::string out;
  out.reserve(static_cast<std::size_t>((side + 1) / 2) * (3 + 3 * side));
  for (int row = 0; row < side; row += 2) {
    out += "  ";
    for (int col = 0; col < side; ++col) out += kGlyph[(is_dark(row, col) ? 2 : 0) | (is_dark(row + 1, col) ? 1 : 0)];
    out += '\n';
  }
  return out;
}

std::optional<std::string> render_cli_qr_half_blocks(std::string_view text) {
  const auto symbol = encode_cli_qr(text);
  if (!symbol) return std::nullopt;
  return draw_qr_half_blocks(symbol->dark, symbol->size);
}

}  // namespace wevi_cli::auth
