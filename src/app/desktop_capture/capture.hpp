// Screen capture: one thread grabs the chosen monitor (X11 shared memory, else XGetImage, else
// the Wayland screenshot program grim), optionally draws the pointer in, shrinks the frame to
// the largest short edge, drops unchanged frames by their hash and publishes the newest one
// with a sequence number. Nobody polling for 3 s makes the thread idle (X resources released).
//
// Where the X server has the DAMAGE extension and the frame is the monitor as it is (no shrink,
// no pointer drawn in), a round after the first grabs only what the server reports damaged into
// a copy of the last frame, publishes it when those pixels differ, and a screen that changes
// nowhere costs no grab: the thread sleeps until the server reports damage (or a steering call,
// or the pace's next round). The frames and sequence numbers are those of whole-screen grabs.
//
// Frames are immutable shared buffers: `take_captured_rgba` hands out a reference, never a
// copy, and the thread only ever fills a buffer that no reader holds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/desktop_capture/frame_pool.hpp"
#include "app/desktop_host/desktop.hpp"
#include "app/desktop_host/types.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/unique_fd.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

inline constexpr std::uint64_t kCaptureIdleMs = 3000;
// A round waiting for damage reports looks again at the poll time this often.
inline constexpr std::chrono::milliseconds kDamageRecheck{100};
inline constexpr std::chrono::milliseconds kGrimTimeout{650};
inline constexpr std::size_t kGrimMaxBytes = 67'108'864;

using FrameBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct CapturedRgbaFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t seq = 0;
  FrameBytes rgba;       // RGBA, rows without padding; shared, never changed once published
  std::uint64_t id = 0;  // this capture's own number of the picture: never reused, not even after a stop
};

// A stored frame number is newer than the caller's when their signed 32-bit difference is
// positive (numbers wrap); a caller's 0 accepts any frame.
constexpr bool is_newer_frame_seq(std::uint32_t stored, std::uint32_t given) {
  return given == 0 || static_cast<std::int32_t>(stored - given) > 0;
}

// Where the rounds' time went, summed since construction (nanoseconds on the `HostEnv` clock),
// for measurements.
struct CaptureStageTimes {
  std::uint64_t rounds = 0;      // rounds that produced a frame (published or found unchanged)
  std::uint64_t grab_ns = 0;     // the X server's copy and its round trip (or grim)
  std::uint64_t convert_ns = 0;  // to RGBA (with the hash when nothing changes the frame later), pointer
  std::uint64_t shrink_ns = 0;   // the short-edge shrink
  std::uint64_t hash_ns = 0;     // a hash pass of its own (after a shrink, a pointer or grim)
  std::uint64_t publish_ns = 0;  // the slot, and the choice of the next frame's buffer
};

// The pace of the rounds: a round waits for what is left of the frame interval since the last
// round that grabbed. A round that found nothing to grab (the X server reported no damage) does
// not count, so a change after a still spell is grabbed at once rather than an interval later.
class RoundPace {
 public:
  void note_round(wevi_zivara::rt::MonoTime started, bool grabbed) {
    if (grabbed) last_grab_ = started;
  }
  std::chrono::nanoseconds wait_before_next(wevi_zivara::rt::MonoTime now, std::chrono::nanoseconds period) const {
    if (!last_grab_) return {};
    const auto spent = now - *last_grab_;
    return spent < period ? period - spent : std::chrono::nanoseconds{};
  }

 private:
  std::optional<wevi_zivara::rt::MonoTime> last_grab_;
};

struct CaptureOptions {
  bool allow_shm = true;  // false: every grab goes through XGetImage
  bool paced = true;      // false: rounds follow each other at once (measurements)
  // false: every X11 round grabs the whole monitor, as without the DAMAGE extension
  bool allow_damage = true;
};

class ScreenCapture {
 public:
  explicit ScreenCapture(LinuxDesktop& desktop, CaptureOptions options = {});
  ~ScreenCapture();  // ends and joins the thread (the process's own capture is never destroyed)
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Stamps the poll time; a non-zero rate is clamped to 12..120; the next frame is published
  // even if unchanged; starts on the stored monitor or the first listed one.
  void wake_capture(std::uint32_t fps);
  // False (nothing changed) unless screen capture is granted.
  bool ensure_capture_started(const DesktopMonitorInfo& monitor, std::uint32_t fps);
  // The newest frame when it is newer (signed 32-bit difference) than `last_seq`; 0: any.
  std::optional<CapturedRgbaFrame> take_captured_rgba(std::uint32_t last_seq);
  void request_h264_keyframe();
  // A poll that takes nothing (keeps the capture from idling).
  void note_poll() { stamp_poll(); }
  // A new rate (clamped to 12..120), taken by a waiting round at once.
  void set_pace(std::uint32_t fps);
  // Removes the published frame (`latest_frame_seq` is 0 until the next one); the numbers go on
  // from the last one published, so that no later picture repeats a number a reader holds.
  void stop_capture();

  std::uint32_t latest_frame_seq() const { return seq_.load(); }
  // Where picture `id` differs from picture `since` (both by `CapturedRgbaFrame::id`, `since`
  // the older one): the damage rounds' rectangles between them, none changed when they hold the
  // same pixels. Nothing when that is not known: a whole grab between them, or `since` too old.
  std::optional<std::vector<FrameRect>> changed_between(std::uint64_t since, std::uint64_t id) const;
  // Published with every frame the thread publishes: session loops wait on it instead of
  // polling for a frame that is due.
  wevi_zivara::rt::WatchCore& frame_signal() { return frame_signal_; }
  CaptureStageTimes stage_times() const;
  bool active();  // capture wanted (false again once idle)

  // Settings the host backend steers.
  std::atomic<std::uint32_t> target_fps{60};
  std::atomic<std::uint32_t> max_height{0};  // largest short edge of a frame; 0: no limit
  std::atomic<bool> cursor_in_video{false};

 private:
  struct Grabber;
  struct Round {
    bool from_grim = false;  // the frame came from grim (published or found unchanged)
    bool settled = false;    // the X server reports what changes: nothing to grab until it does
    bool grabbed = true;     // false: nothing was reported, nothing grabbed
  };
  void run();
  Round capture_round(Grabber& g, const DesktopMonitorInfo& target, bool forced);
  std::optional<Round> damage_round(Grabber& g, const DesktopMonitorInfo& target, bool forced);
  // `changed`: where the frame differs from the one published before it, when known.
  void publish(Grabber& g, std::shared_ptr<std::vector<std::uint8_t>> produced, std::uint32_t width,
               std::uint32_t height, std::uint64_t number, std::optional<std::span<const FrameRect>> changed);
  std::uint64_t monotonic_ms() const;
  void stamp_poll() { last_poll_ms_.store(monotonic_ms()); }
  void spawn_if_needed(std::unique_lock<std::mutex>& lock);
  // Wakes a waiting round: the condition variable, and the descriptor a round waiting for the X
  // server's damage reports polls beside the X connection.
  void notify();
  void wait_for_damage(Grabber& g, std::chrono::milliseconds limit);

  LinuxDesktop& desktop_;
  CaptureOptions options_;
  wevi_zivara::rt::MonoTime origin_;

  // Published pictures kept in the change history.
  static constexpr std::size_t kChangedHistory = 32;
  struct Published {
    std::uint64_t id;
    std::optional<std::vector<FrameRect>> changed;  // since picture id - 1; none: not known
  };

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<DesktopMonitorInfo> monitor_;
  FrameBytes frame_;
  std::uint32_t frame_width_ = 0, frame_height_ = 0, frame_seq_ = 0;
  std::uint64_t frame_id_ = 0;
  std::deque<Published> published_;  // the last pictures, consecutive ids, the newest last
  bool active_ = false;
  bool force_keyframe_ = true;
  // Counts the stops: a round begun before one publishes nothing after it, as its picture
  // (of an old target or size) would become the first of the next run.
  std::uint64_t run_ = 0;
  bool thread_started_ = false;
  bool shutdown_ = false;
  std::thread thread_;
  wevi_zivara::rt::UniqueFd wake_fd_;  // an eventfd

  std::atomic<std::uint32_t> seq_{0};
  wevi_zivara::rt::WatchCore frame_signal_;
  std::atomic<std::uint64_t> last_poll_ms_{0};
  struct StageCounters {
    std::atomic<std::uint64_t> rounds{0}, grab{0}, convert{0}, shrink{0}, hash{0}, publish{0};
  } stages_;
};

// The process's capture, over `process_desktop()`; created on first use, never destroyed.
ScreenCapture& process_capture();

}  // namespace wevi_zivara_app_lib::desktop_host::platform
