// The masking loops against the byte-by-byte rule, and the mask key pool.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "zivara/ws/frame.hpp"
#include "zivara/ws/mask_key.hpp"

using namespace wevi_zivara::ws;

namespace {

std::uint8_t mask_test_byte(std::size_t i) { return static_cast<std::uint8_t>(i * 37 + 11); }

}  // namespace

// Every length through the wide, 16-byte, 8-byte and single-byte steps, at
// each key offset and start alignment, in place and while copying; the bytes
// around the span stay as they were.
TEST(FrameMask, EveryLengthOffsetAndAlignmentMatchesTheByteRule) {
  const std::array<std::uint8_t, 4> key{0xA1, 0x5B, 0x3C, 0xF7};
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {1023u, 4096u, 65535u, 65536u, 65550u, 262147u}) lengths.push_back(n);
  constexpr std::size_t kGuard = 40;
  for (std::size_t n : lengths) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (std::size_t align = 0; align < 4; ++align) {
        std::vector<std::uint8_t> src(n + 2 * kGuard + align), dst(src.size(), 0xEE);
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = mask_test_byte(i);
        const std::vector<std::uint8_t> before = src;
        std::span<std::uint8_t> in_place(src.data() + kGuard + align, n);
        std::span<std::uint8_t> copy_to(dst.data() + kGuard + align, n);
        if (offset == 0) copy_and_mask(copy_to, in_place, key);
        apply_ws_mask(in_place, key, offset);
        for (std::size_t i = 0; i < src.size(); ++i) {
          const bool inside = i >= kGuard + align && i < kGuard + align + n;
          const std::size_t at = i - kGuard - align;
          const std::uint8_t want = inside ? before[i] ^ key[(at + offset) % 4] : before[i];
          ASSERT_EQ(src[i], want) << "in place n=" << n << " offset=" << offset << " align=" << align << " i=" << i;
          if (offset == 0) {
            ASSERT_EQ(dst[i], inside ? want : 0xEE) << "copy n=" << n << " align=" << align << " i=" << i;
          }
        }
      }
    }
  }
}

// Masking the same bytes in two pieces, the second at its offset, equals
// masking them at once (what the reader does with a frame split by reads).
TEST(FrameMask, PiecesAtTheirOffsetsEqualOnePass) {
  const std::array<std::uint8_t, 4> key{1, 2, 3, 4};
  std::vector<std::uint8_t> whole(1000);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = mask_test_byte(i);
  std::vector<std::uint8_t> once = whole;
  apply_ws_mask(once, key);
  for (std::size_t cut : {0u, 1u, 2u, 3u, 5u, 31u, 33u, 63u, 129u, 999u, 1000u}) {
    std::vector<std::uint8_t> split = whole;
    apply_ws_mask(std::span(split).first(cut), key, 0);
    apply_ws_mask(std::span(split).subspan(cut), key, cut);
    EXPECT_EQ(split, once) << cut;
  }
}

TEST(MaskKey, KeysComeFreshAndVary) {
  // Across more than one draw of the pool (64 keys each).
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    auto k = next_mask_key();
    ASSERT_TRUE(k);
    seen.insert(*k);
  }
  // Distinct 32-bit random keys; a repeat among 200 has odds of about 5e-6.
  EXPECT_GE(seen.size(), 199u);
}

// Each thread draws into a pool of its own: across several draws and on two
// threads no key is handed out twice (1,000 random 32-bit keys collide with a
// chance of about 1 in 10,000; a pool shared or drawn twice repeats 64).
TEST(MaskKey, NoKeyHandedOutTwiceAcrossThreads) {
  auto draw = [](std::vector<std::uint32_t>& out) {
    for (int i = 0; i < 500; ++i)
      if (auto k = next_mask_key()) out.push_back(*k);
  };
  std::vector<std::uint32_t> here, there;
  std::thread other([&] { draw(there); });
  draw(here);
  other.join();
  ASSERT_EQ(here.size(), 500u);
  ASSERT_EQ(there.size(), 500u);
  std::set<std::uint32_t> keys(here.begin(), here.end());
  keys.insert(there.begin(), there.end());
  EXPECT_GE(keys.size(), here.size() + there.size() - 2);
}

// A forked child does not send the keys its parent has yet to send: the
// child empties the pool it inherited. On a thread of its own, whose pool is
// filled by its first key and so holds 63 more at the fork.
TEST(MaskKey, ForkedChildDrawsItsOwnKeys) {
  using Keys = std::array<std::uint32_t, 4>;
  Keys child{}, parent{};
  bool first = false, forked = false, got = false, exited = false;
  std::thread([&] {
    first = next_mask_key().has_value();
    int fds[2];
    if (pipe(fds) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
      Keys keys{};
      for (auto& k : keys) k = next_mask_key().value_or(0);
      const bool sent = write(fds[1], keys.data(), sizeof keys) == static_cast<ssize_t>(sizeof keys);
      _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    forked = pid > 0;
    if (forked) {
      got = read(fds[0], child.data(), sizeof child) == static_cast<ssize_t>(sizeof child);
      int status = 0;
      exited = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    close(fds[0]);
    for (auto& k : parent) k = next_mask_key().value_or(0);
  }).join();
  ASSERT_TRUE(first && forked && got && exited);
  // With the inherited pool both would be equal; 4 fresh keys collide with
  // odds of 2^-128.
  EXPECT_NE(child, parent);
}
