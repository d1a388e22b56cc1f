#pragma once
// `VideoPump`: the picture side of one host session. On every pass of the
// session loop it forwards cursor changes, audio and pipeline statistics,
// keeps the shared stream hub informed, sends encoded units of the
// subscribed target or has stills encoded on the blocking pool (raw RGBA to
// a loopback peer, zlib RGBA on the LAN, RGB565 deltas elsewhere; to a
// controller that reads them, a small change on loopback or the LAN as the
// changed rectangles, raw or zlib), and
// feeds the session's quality controller with acknowledgements and socket
// flush reports. Runs on the session loop's task only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "zivara/media/still_encoders.hpp"
#include "zivara/server/sender.hpp"
#include "zivara/server/session_state.hpp"
#include "zivara/server/stream_hub.hpp"

namespace wevi_zivara::server {

struct EncodeJobSlot;

inline constexpr std::chrono::milliseconds kStatsInterval{800};
inline constexpr std::chrono::milliseconds kIdleAfter{900};
// How long a pass waits for a due frame from a backend that signals its frames
// (the signal, or the session's own tick, usually comes first).
inline constexpr std::chrono::milliseconds kFrameSignalWait{100};
// Fault acknowledgements: 4 within 5 s suspend the fast path for 12 s, then
// 35 s, then 90 s; one within 320 ms of the last counted one is not counted.
inline constexpr std::chrono::seconds kFaultWindow{5};
inline constexpr std::chrono::milliseconds kFaultSpacing{320};
inline constexpr std::uint8_t kFaultsPerSuspension = 4;

class VideoPump {
 public:
  // `wake` is the session loop's: a finished encode job wakes it.
  VideoPump(HostSession& session, std::shared_ptr<SenderLink> link, std::shared_ptr<Wake> wake);
  ~VideoPump();
  VideoPump(const VideoPump&) = delete;
  VideoPump& operator=(const VideoPump&) = delete;

  // A request changed the subscription; `fresh`: it was a new subscribe.
  void reset_subscription(bool fresh);
  // One pass: false once the sender has ended.
  bool pass();
  // A video frame acknowledgement (0x11) from the WebSocket, or (`over_udp`)
  // one drained from the UDP fast path.
  void on_ack(std::span<const std::uint8_t> packet, bool over_udp = false);
  // When the loop should look again.
  std::chrono::nanoseconds timer() const;
  bool encode_in_flight() const { return job_ != nullptr; }

 private:
  rt::MonoTime now() const { return s_.clock->now(); }
  bool constrained() const { return s_.link_relayed || !s_.link_lan; }
  bool force_send() const { return s_.link_lan && !s_.link_relayed; }
  bool video_room() const { return link_->video.size() < 4; }
  void abort_job();
  bool queue_packet(std::vector<std::uint8_t> bytes);
  bool offer_video(std::uint32_t seq, std::vector<std::uint8_t> packet, std::uint32_t bitrate, std::uint8_t fec);
  bool offer_video(std::uint32_t seq, std::shared_ptr<const std::vector<std::uint8_t>> packet, std::uint32_t bitrate,
                   std::uint8_t fec);
  // The last raw picture's packet buffer once nobody holds it any more (else an empty one).
  std::vector<std::uint8_t> take_raw_packet_buffer();
  void send_stats(bool idle);
  bool encoded_path(const std::string& target, std::uint32_t fps, bool idle, bool& sent, bool& native_ring);
  void still_path(const std::string& target);
  // The picture the controller holds as the base of changed rectangles, when it has one: the
  // subscription asked for them, a whole or rectangle still went out last and no key frame is due.
  struct SentPicture {
    std::uint32_t seq = 0;
    std::uint64_t id = 0;  // the backend's picture number
    std::uint32_t width = 0, height = 0;
    SharedBytes pixels;  // what the controller holds: the next picture is compared with it
  };
  std::optional<SentPicture> rect_base(bool keyframe) const;
  // The frame's changes since `base` as a packet (empty: send it whole): the tiles that differ
  // from the base's pixels where the backend saw a change; `compress` on the LAN. `unchanged` is
  // set when the frame holds the base's pixels.
  static std::vector<std::uint8_t> rect_packet(ZivaraHostBackend& backend, const std::string& target,
                                               const HostRgbaFrame& frame, const SentPicture& base, bool compress,
                                               bool& unchanged);
  void finish_job();
  std::uint32_t clamped_bitrate() const;
  void count_fastpath_fault(std::uint32_t frame_id, std::uint8_t flags);
  // Takes the session out of the hub's subscribers once it may be there.
  void leave_hub();

  HostSession& s_;
  std::shared_ptr<SenderLink> link_;
  std::shared_ptr<Wake> wake_;
  std::shared_ptr<SharedStreamHub> hub_;
  StreamSubscriptionGuard guard_;
  std::shared_ptr<EncodeJobSlot> job_;
  std::optional<WanStillState> rgb565_reference_;
  // The last raw picture's packet, whose buffer the next one takes once the sender let go of
  // it: a fresh buffer of a picture's size for every frame costs its page faults and its unmap.
  std::shared_ptr<std::vector<std::uint8_t>> raw_packet_;
  std::optional<SentPicture> sent_picture_;  // the last still that went out whole or as rectangles
  bool has_reference_ = false;               // the reference is home (not lent to a job)
  bool link_ended_ = false;
  // Set when the hub got this session as a subscriber, cleared when it left:
  // a pass without a target does not lock the hub to find it absent.
  bool in_hub_ = false;
};

}  // namespace wevi_zivara::server
