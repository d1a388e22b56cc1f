// The capture's buffer pool: a reused buffer becomes an exact copy of the base, copying only
// what changed since the frame it holds when the kept changes reach back to it.
#include "app/desktop_capture/frame_pool.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using wevi_zivara_app_lib::desktop_host::platform::FramePool;
using wevi_zivara_app_lib::desktop_host::platform::FrameRect;

constexpr std::uint32_t kW = 64, kH = 48;

void paint(std::vector<std::uint8_t>& frame, const FrameRect& r, std::uint8_t value) {
  for (unsigned y = 0; y < r.h; ++y)
    for (unsigned x = 0; x < r.w * 4; ++x) frame[((std::size_t{r.y0 + y} * kW) + r.x0) * 4 + x] = value;
}

// The capture's part: the published frame (a reader may hold it), its number, the base.
struct Capture {
  FramePool pool;
  std::shared_ptr<const std::vector<std::uint8_t>> published;
  std::uint64_t number = 0;

  void publish(std::uint64_t n) {
    auto replaced = std::exchange(published, pool.work());
    pool.next_work(std::move(replaced), std::exchange(number, n));
  }
  void whole(const std::vector<std::uint8_t>& pixels) {
    pool.work_overwritten();
    *pool.work() = pixels;
    publish(pool.new_base(std::nullopt));
  }
  // A damage round: the work buffer made a copy of the base, `r` painted over it.
  const std::vector<std::uint8_t>& damage(const FrameRect& r, std::uint8_t value) {
    pool.copy_base_into_work(*published, kW);
    copied = *pool.work();
    paint(*pool.work(), r, value);
    const FrameRect laid[] = {r};
    publish(pool.new_base(std::span<const FrameRect>(laid)));
    return copied;
  }
  std::vector<std::uint8_t> copied;  // the work buffer right after the copy of the base
};

TEST(FramePool, ReusedBuffersBecomeExactCopiesOfTheBase) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> start(std::size_t{kW} * kH * 4);
  for (auto& b : start) b = static_cast<std::uint8_t>(rng());
  Capture c;
  c.whole(start);
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> readers;
  for (int round = 0; round < 60; ++round) {
    // Readers hold some frames for a while (spares then hold older frames, some past the kept
    // changes); now and then a whole grab starts the changes over.
    if (round % 3 == 0) readers.push_back(c.published);
    if (readers.size() > static_cast<std::size_t>(round % 11)) readers.erase(readers.begin());
    if (round % 17 == 16) {
      auto whole = *c.published;
      paint(whole, {1, 1, 5, 5}, static_cast<std::uint8_t>(round));
      c.whole(whole);
      continue;
    }
    const FrameRect r{static_cast<int>(rng() % (kW - 8)), static_cast<int>(rng() % (kH - 8)),
                      1 + static_cast<unsigned>(rng() % 8), 1 + static_cast<unsigned>(rng() % 8)};
    const auto base = *c.published;
    EXPECT_EQ(c.damage(r, static_cast<std::uint8_t>(rng())), base) << "round " << round;
  }
}

TEST(FramePool, OnlyWhatChangedSinceTheBuffersFrameIsCopied) {
  Capture c;
  c.whole(std::vector<std::uint8_t>(std::size_t{kW} * kH * 4, 1));
  c.damage({0, 0, 4, 4}, 2);  // frame 2; the work buffer is frame 1's again, free
  // A mark where no frame since changed: the copy of frame 2 over frame 1 leaves it, since only
  // the rectangle that changed is copied.
  const std::size_t mark = ((std::size_t{40} * kW) + 40) * 4;
  (*c.pool.work())[mark] = 0xAB;
  c.pool.copy_base_into_work(*c.published, kW);
  EXPECT_EQ((*c.pool.work())[mark], 0xAB);
  (*c.pool.work())[mark] = 1;
  EXPECT_EQ(*c.pool.work(), *c.published);
  // A buffer whose contents are unknown is copied whole.
  c.pool.work_overwritten();
  (*c.pool.work())[mark] = 0xAB;
  c.pool.copy_base_into_work(*c.published, kW);
  EXPECT_EQ(*c.pool.work(), *c.published);
}

}  // namespace
