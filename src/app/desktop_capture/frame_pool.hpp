// The buffers the capture thread fills: the one it fills next (`work`, which no reader holds),
// and replaced frames kept until their readers let go, each with the number of the frame it
// holds. Frames become the base (what damage reports count from) under consecutive numbers,
// and the last damage rounds' changed rectangles are kept, so a reused buffer is made a copy of
// the base by copying only what changed since the frame it holds rather than the whole frame.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace wevi_zivara_app_lib::desktop_host::platform {

// A rectangle of the root (a monitor inside it) or of a frame.
struct FrameRect {
  int x0, y0;
  unsigned w, h;
  bool operator==(const FrameRect&) const = default;
};

class FramePool {
 public:
  using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;
  // Replaced frames kept for reuse while readers may still hold them: the consumer keeps the
  // newest one it took (and an encoder perhaps the one before), so the frame just replaced is
  // seldom free at once, and a new buffer each round would cost its page faults and fill.
  static constexpr std::size_t kSpareFrames = 3;
  // Damage rounds whose changes are kept: a spare buffer older than that is copied whole.
  static constexpr std::size_t kChangeHistory = 8;

  const Buffer& work() const { return work_; }
  // The work buffer is about to be filled by other means (a whole grab): what it holds is unknown.
  void work_overwritten() { work_frame_ = 0; }
  // Makes the work buffer a copy of `base`, the current base frame, `width` pixels wide, and
  // marks it overwritten (the caller lays the new frame's changes over it).
  void copy_base_into_work(const std::vector<std::uint8_t>& base, std::uint32_t width);
  // Numbers the frame that becomes the base: a damage round gives where it differs from the
  // base before it (which the history keeps); any other frame starts the history over.
  std::uint64_t new_base(std::optional<std::span<const FrameRect>> changed);
  // After the work buffer was published in place of `replaced` (frame `replaced_frame`, 0 when
  // not a numbered base): the next work buffer is one no reader holds, a spare one that its
  // readers let go of, else a new one.
  void next_work(std::shared_ptr<const std::vector<std::uint8_t>> replaced, std::uint64_t replaced_frame);
  // Forgets every buffer (the session is dropped).
  void clear();

 private:
  struct Spare {
    Buffer frame;
    std::uint64_t number;
  };
  struct Change {
    std::uint64_t number;          // the frame that differs from the one before it...
    std::vector<FrameRect> rects;  // ...within these
  };
  Buffer work_ = std::make_shared<std::vector<std::uint8_t>>();
  std::uint64_t work_frame_ = 0;  // the frame the work buffer holds; 0: unknown
  std::uint64_t base_ = 0;        // the base frame's number
  std::vector<Spare> spare_;
  std::deque<Change> changes_;  // consecutive numbers, the last one the base's
};

}  // namespace wevi_zivara_app_lib::desktop_host::platform
