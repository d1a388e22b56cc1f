// One set of encoder settings per target for all sessions that watch it.
//
// The backend runs one capture and one encoder per target, while several
// sessions may stream the same target. Each streaming session registers its
// wishes (frame rate, quality, bitrate, height limit, accepted codecs) as a
// subscriber of one target; the hub combines the wishes of a target's
// subscribers and pushes each change to the backend's encoder operations,
// asks for key frames and wakes the capture when a viewer joins or
// resubscribes.
//
// One hub per backend object for the whole process (`for_backend`). Calls
// come from every session loop; they are short and synchronous. Locks: the
// process-wide registry lock, then a hub's lock; no backend operation is
// called while the hub lock is held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "zivara/server/backend.hpp"

namespace wevi_zivara::rt {
class WatchCore;
}

namespace wevi_zivara::server {

// What one session wants of its target; copied by value.
struct SubscriberStreamSettings {
  std::uint32_t fps = 0;  // 0 counts as 1
  float quality_scale = 1.0f;
  std::uint32_t bitrate_bps = 0;  // 0: no wish
  std::uint32_t max_height = 0;   // 0: no limit
  std::uint8_t qp_min = 15;
  std::uint8_t qp_max = 37;
  bool accepts_h264 = false;
  bool accepts_hevc = false;
  // The session's picture is idle; carried for the session code, the
  // combining rules don't read it.
  bool idle = false;
};

struct AggregateStreamSettings {
  std::uint32_t fps = 30;               // 1..144
  std::uint32_t bitrate_bps = 6000000;  // 150,000..60,000,000
  float quality_scale = 1.0f;           // 0.1..2.5
  std::uint32_t max_height = 0;         // 0: no limit
  bool video = false;                   // some subscriber accepts a video codec
  bool hevc = false;                    // HEVC suits every video subscriber
  std::uint8_t qp_min = 15;
  std::uint8_t qp_max = 37;
  friend bool operator==(const AggregateStreamSettings&, const AggregateStreamSettings&) = default;
};

struct TargetSharedStreamState {
  std::map<std::string, SubscriberStreamSettings, std::less<>> subscribers;
  std::uint32_t applied_fps = 0;
  std::uint32_t applied_bitrate = 0;  // 0: none applied yet
  std::optional<std::tuple<float, std::uint8_t, std::uint8_t>> applied_bounds;
  std::optional<std::uint32_t> applied_max_height;
  bool applied_video = false;
  bool applied_hevc = false;
};

class SharedStreamHub : public std::enable_shared_from_this<SharedStreamHub> {
 public:
  // The network profile's multi-viewer frame-rate cap, read on every combine.
  using FpsCapSource = std::function<std::uint32_t()>;

  // The hub of this backend, created on first use; registry entries of
  // backends that no longer exist are dropped first, so a new backend at a
  // reused address starts with a fresh hub.
  static std::shared_ptr<SharedStreamHub> for_backend(const HostBackendHandle& backend);
  // The same with a cap source of the caller's (tests); it takes effect when
  // this call creates the hub.
  static std::shared_ptr<SharedStreamHub> for_backend(const HostBackendHandle& backend, FpsCapSource multi_viewer_cap);

  ~SharedStreamHub();

  // Records the session as the subscriber of `target_id` (moving it off any
  // other target) and pushes the changed settings; `force_refresh` acts as if
  // the session had just joined (key frame, capture wake-up).
  void sync_subscriber(ZivaraHostBackend& backend, std::string_view session_id, std::string_view target_id,
                       const SubscriberStreamSettings& settings, bool force_refresh);
  // The controller resubscribed: key frame, capture wake-up at `fps`, and
  // every waiter of the backend's frame signal and of `resubscribe_signal` woken.
  void reset_subscriber_for_resubscribe(ZivaraHostBackend& backend, std::string_view session_id,
                                        std::string_view target_id, std::uint32_t fps);
  // Ends every subscription of the session; targets left without
  // subscribers forget their applied settings.
  void remove_session(std::string_view session_id);
  // Nothing marks software H.264 encoding failed on this host: always false.
  bool is_sw_h264_failed(std::string_view target_id) const;

  AggregateStreamSettings aggregate_for_state(const TargetSharedStreamState& state) const;
  // Notify-all signal the session loops wait on (register, then wait).
  rt::WatchCore& resubscribe_signal() { return *resubscribe_signal_; }
  // Copy of a target's state (tests and diagnostics).
  std::optional<TargetSharedStreamState> target_state(std::string_view target_id) const;

 private:
  SharedStreamHub(std::weak_ptr<ZivaraHostBackend> backend, std::uintptr_t key, FpsCapSource cap);

  std::weak_ptr<ZivaraHostBackend> backend_;
  std::uintptr_t key_;
  FpsCapSource multi_viewer_cap_;
  mutable std::mutex mutex_;
  std::map<std::string, TargetSharedStreamState, std::less<>> targets_;
  std::unique_ptr<rt::WatchCore> resubscribe_signal_;
};

// Ends the session's subscription when dropped.
class StreamSubscriptionGuard {
 public:
  StreamSubscriptionGuard(std::string session_id, std::shared_ptr<SharedStreamHub> hub)
      : session_id_(std::move(session_id)), hub_(std::move(hub)) {}
  StreamSubscriptionGuard(const StreamSubscriptionGuard&) = delete;
  StreamSubscriptionGuard& operator=(const StreamSubscriptionGuard&) = delete;
  ~StreamSubscriptionGuard() {
    if (hub_) hub_->remove_session(session_id_);
  }

 private:
  std::string session_id_;
  std::shared_ptr<SharedStreamHub> hub_;
};

}  // namespace wevi_zivara::server
