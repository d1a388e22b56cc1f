// The AVX2 base64 paths against the plain one: same characters, same bytes,
// same refusals, whatever the length, the place of a stray byte or the mix.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zivara/ws/addr/base64.hpp"
#include "zivara/ws/addr/base64_kernels.hpp"

using namespace wevi_zivara::ws;
namespace k = wevi_zivara::ws::base64_kernels;

namespace {

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

std::string encode_with(k::Kernel kernel, const std::vector<std::uint8_t>& bytes, const k::Alphabet& a) {
  std::string out(base64_encoded_size(bytes.size()), '\0');
  out.resize(k::encode_into(kernel, bytes, out.data(), a));
  return out;
}

// The decoded bytes, none for a refusal; a guard byte past the bound must stay.
std::optional<std::vector<std::uint8_t>> decode_with(k::Kernel kernel, std::string_view text) {
  constexpr std::uint8_t kGuard = 0xA5;
  const auto bound = base64_decoded_bound(text.size());
  std::vector<std::uint8_t> out(bound + 1, kGuard);
  const auto n = k::decode_into(kernel, text, out.data());
  EXPECT_EQ(out[bound], kGuard) << "written past the bound for " << text.size() << " characters";
  if (!n) return std::nullopt;
  EXPECT_LE(*n, bound);
  out.resize(*n);
  return out;
}

void expect_same_decoding(std::string_view text, const std::string& what) {
  const auto plain = decode_with(k::Kernel::scalar, text);
  const auto best = decode_with(k::Kernel::best, text);
  ASSERT_EQ(best.has_value(), plain.has_value()) << what;
  if (plain) {
    ASSERT_EQ(*best, *plain) << what;
  }
}

class Base64Kernels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!k::avx2_available()) GTEST_SKIP() << "no AVX2 on this CPU: only the plain path runs";
  }
  std::mt19937 rng{20261218};
};

}  // namespace

TEST_F(Base64Kernels, EncodeEveryLengthInBothAlphabets) {
  for (std::size_t len = 0; len <= 300; ++len) {
    const auto bytes = random_bytes(rng, len);
    for (const auto* a : {&k::kStandard, &k::kUrlUnpadded}) {
      const auto plain = encode_with(k::Kernel::scalar, bytes, *a);
      EXPECT_EQ(encode_with(k::Kernel::best, bytes, *a), plain) << len;
      EXPECT_EQ(plain.size(), a->pad ? base64_encoded_size(len) : (len * 4 + 2) / 3) << len;
    }
    EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(bytes)), encode_with(k::Kernel::scalar, bytes, k::kStandard));
  }
}

TEST_F(Base64Kernels, DecodeEveryLengthBackToItsBytes) {
  for (std::size_t len = 0; len <= 300; ++len) {
    const auto bytes = random_bytes(rng, len);
    for (const auto* a : {&k::kStandard, &k::kUrlUnpadded}) {
      const auto text = encode_with(k::Kernel::scalar, bytes, *a);
      EXPECT_EQ(decode_with(k::Kernel::scalar, text), bytes) << len;
      EXPECT_EQ(decode_with(k::Kernel::best, text), bytes) << len;
    }
  }
}

// Each byte value that matters put at every position of texts of every
// length: refused bytes, skipped ones, the other alphabet, padding.
TEST_F(Base64Kernels, EveryStrayByteAtEveryPosition) {
  const char strays[] = {'\0', '\v', '!',  '*',  ',', '.', ':', '@', '[', '`', '{', '\x7f', '\x80', '\xff',
                         '\t', '\n', '\f', '\r', ' ', '=', '-', '_', '+', '/', 'A', 'z',    '0',    '9'};
  for (std::size_t len = 0; len <= 100; ++len) {
    const auto text = base64_encode(std::span<const std::uint8_t>(random_bytes(rng, len)));
    for (std::size_t at = 0; at < text.size(); ++at)
      for (const char c : strays) {
        auto changed = text;
        changed[at] = c;
        expect_same_decoding(changed, "len " + std::to_string(len) + " at " + std::to_string(at) + " byte " +
                                          std::to_string(static_cast<unsigned char>(c)));
        auto longer = text;
        longer.insert(at, 1, c);
        expect_same_decoding(longer, "len " + std::to_string(len) + " inserted at " + std::to_string(at));
      }
  }
}

TEST_F(Base64Kernels, EveryByteValueInEveryLaneOfABlock) {
  const auto text = base64_encode(std::span<const std::uint8_t>(random_bytes(rng, 96)));
  for (std::size_t at = 0; at < 64; ++at)
    for (int c = 0; c < 256; ++c) {
      auto changed = text;
      changed[at] = static_cast<char>(c);
      expect_same_decoding(changed, "at " + std::to_string(at) + " byte " + std::to_string(c));
    }
}

// Mixes of alphabet characters with a few others, and plain garbage.
TEST_F(Base64Kernels, GarbageDecodesAlike) {
  const std::string mostly = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_= \n\r\t";
  for (int round = 0; round < 4000; ++round) {
    const std::size_t len = rng() % 400;
    std::string text(len, '\0');
    const auto mode = round % 3;
    for (auto& c : text) {
      if (mode == 0)
        c = static_cast<char>(rng());
      else if (mode == 1)
        c = mostly[rng() % mostly.size()];
      else
        c = rng() % 200 == 0 ? static_cast<char>(rng()) : mostly[rng() % 64];
    }
    expect_same_decoding(text, "round " + std::to_string(round));
  }
}
