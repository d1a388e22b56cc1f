#include "app/desktop_capture/frame_pool.hpp"

#include <atomic>
#include <cstring>

namespace wevi_zivara_app_lib::desktop_host::platform {

void FramePool::copy_base_into_work(const std::vector<std::uint8_t>& base, std::uint32_t width) {
  std::vector<std::uint8_t>& work = *work_;
  // The history reaches back to the frame after the one the buffer holds.
  const bool known = work_frame_ != 0 && work_frame_ < base_ && work.size() == base.size() && !changes_.empty() &&
                     changes_.front().number <= work_frame_ + 1 && changes_.back().number == base_;
  if (!known) {
    work.assign(base.begin(), base.end());
  } else {
    for (const Change& c : changes_) {
      if (c.number <= work_frame_) continue;
      for (const FrameRect& r : c.rects) {
        const std::size_t row = std::size_t{r.w} * 4;
        for (unsigned y = 0; y < r.h; ++y) {
          const std::size_t at = ((std::size_t{r.y0 + y} * width) + r.x0) * 4;
          std::memcpy(work.data() + at, base.data() + at, row);
        }
      }
    }
  }
  work_frame_ = 0;
}

std::uint64_t FramePool::new_base(std::optional<std::span<const FrameRect>> changed) {
  ++base_;
  if (!changed) {
    changes_.clear();
    return base_;
  }
  changes_.push_back({base_, {changed->begin(), changed->end()}});
  if (changes_.size() > kChangeHistory) changes_.pop_front();
  return base_;
}

void FramePool::next_work(std::shared_ptr<const std::vector<std::uint8_t>> replaced, std::uint64_t replaced_frame) {
  if (replaced)
    spare_.push_back({std::const_pointer_cast<std::vector<std::uint8_t>>(std::move(replaced)), replaced_frame});
  work_.reset();
  work_frame_ = 0;
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    if (it->frame.use_count() != 1) continue;
    std::atomic_thread_fence(std::memory_order_acquire);  // after the last reader let go
    work_ = std::move(it->frame);
    work_frame_ = it->number;
    spare_.erase(it);
    break;
  }
  if (spare_.size() > kSpareFrames) spare_.erase(spare_.begin());  // its readers keep it while they need it
  if (!work_) work_ = std::make_shared<std::vector<std::uint8_t>>();
}

void FramePool::clear() {
  work_ = std::make_shared<std::vector<std::uint8_t>>();
  work_frame_ = 0;
  spare_.clear();
  changes_.clear();
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
