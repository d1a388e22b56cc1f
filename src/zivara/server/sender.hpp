#pragma once
// The media sender: the task that writes to the controller. The session
// loop and the video pump queue items (the loop may write queued control
// messages itself while the sender waits idle, through the sender's state,
// so the order stays one); the sender turns each into a frame on
// the session stream (sealed once the key exchange is done), sends video and
// audio as sealed datagrams of the UDP fast path while that path is active
// and not suspended, or hands video to the relay media lanes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "zivara/e2ee/handshake.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/server/backend.hpp"
#include "zivara/server/queue.hpp"
#include "zivara/ws/stream.hpp"

namespace wevi_zivara::udp_fast {
class HostUdpSessionHandle;
}

namespace wevi_zivara::server {

// Items of the control channel, in their fixed order.
struct CtrlHandshakeAccept {
  e2ee::WrpE2eeHalfCipher send;
  e2ee::HandshakeFrame accept_frame;
};
// The session's fast-path handle; the sender holds it (and so the session's
// registration) until it ends.
struct CtrlSetFastPath {
  std::shared_ptr<udp_fast::HostUdpSessionHandle> handle;
};
// Video and audio stay on the session stream for this long.
struct CtrlSuspendFastPath {
  std::chrono::nanoseconds hold{};
};
struct CtrlJson {
  std::string text;
  // Runs once the text has been written (tunnel readers pace themselves by it).
  std::function<void()> on_sent = {};
};
struct CtrlPacket {
  std::vector<std::uint8_t> bytes;
};
struct CtrlAudio {
  std::uint32_t seq = 0;
  SharedBytes data;
};
struct CtrlPong {
  std::vector<std::uint8_t> data;
};
struct CtrlClose {};
using ServerCtrlOutbound = std::variant<CtrlHandshakeAccept, CtrlSetFastPath, CtrlSuspendFastPath, CtrlJson, CtrlPacket,
                                        CtrlAudio, CtrlPong, CtrlClose>;

// One encoded video packet from the pump.
struct ServerVideoOutbound {
  std::uint32_t frame_seq = 0;
  SharedBytes packet;
  std::uint32_t rtx_bitrate_bps = 0;
  std::uint8_t fec_group = 0;
};

struct FlushReport {
  std::uint32_t frame_seq = 0;
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds duration{};
};

struct LaneItem {
  std::uint32_t frame_seq = 0;
  SharedBytes packet;
};
using LaneChannel = asio::experimental::concurrent_channel<void(std::error_code, LaneItem)>;

inline constexpr std::size_t kMaxQueuedControlBytes = 32u << 20;
inline constexpr std::chrono::seconds kWriteStallLimit{60};
inline constexpr std::chrono::seconds kLaneHandOffLimit{1};
// Audio packets longer than this always go over the session stream.
inline constexpr std::size_t kMaxUdpAudioBytes = 1120;

// The sender's side of the stream (sender.cpp): cipher, batch, fast path.
struct SenderWire;

// What the loop, the pump, the lanes and the sender share.
struct SenderLink {
  SenderLink(asio::any_io_executor ex, std::shared_ptr<Wake> loop_wake);
  ~SenderLink();

  std::shared_ptr<Wake> sender_wake;
  std::shared_ptr<Wake> loop_wake;
  MsgQueue<ServerCtrlOutbound> control;  // unbounded
  MsgQueue<ServerVideoOutbound> video;   // 4
  MsgQueue<FlushReport> flush;           // to the loop
  std::shared_ptr<LaneChannel> lanes;    // 8, shared by the relay media lanes
  std::atomic<int> ready_lanes{0};
  std::atomic<std::size_t> control_bytes{0};
  std::atomic<bool> finished{false};
  std::chrono::nanoseconds write_stall_limit = kWriteStallLimit;
  // The session's clock: fast-path suspensions run on it.
  const rt::Clock* clock = &rt::system_clock();
  // The host is the WebSocket client (a relay connection): frames are masked.
  bool mask_frames = false;

  // Queues one control item; false once the sender has ended. `wake` false:
  // the caller (the session loop) calls `write_control_now` or wakes the
  // sender itself before it next waits.
  bool queue(ServerCtrlOutbound item, bool wake = true);
  // On the session's strand only: writes the queued control messages (JSON,
  // packets, Pongs, the key exchange's accept frame) now, in order, when the sender waits with nothing of its
  // own and the stream is a plain socket; no write waits here. What is left
  // (another kind of item, the rest of a partial write) stays the sender's,
  // and the sender is woken for it. The loop calls it after a pass, so a
  // reply leaves without a hand-off to the sender task.
  void write_control_now();

  // From any thread: seals and writes the packets `next` gives (until it
  // gives none) now, when the sender waits with nothing of its own, no pass
  // of the loop runs and the control queue is empty, on a plain socket with
  // the cipher installed; false when it wrote nothing for that reason. What
  // the socket does not take stays the sender's, and the sender is woken.
  // The terminal service's thread sends an echo this way, without a hand-off
  // to the loop.
  bool write_packets_now(const std::function<std::optional<std::vector<std::uint8_t>>()>& next);
  // The sender begins or ends its wait for a wake.
  void park_sender(bool parked);
  // The loop begins or ends a pass; `write_packets_now` waits for its end.
  void set_loop_busy(bool busy);

  std::unique_ptr<SenderWire> wire;  // made by run_media_sender

 private:
  // Guards the sender's parking and the loop's pass against `write_packets_now`.
  std::mutex direct_mutex_;
  bool loop_busy_ = true;
};

asio::awaitable<void> run_media_sender(std::shared_ptr<ws::WsStream> stream, std::shared_ptr<SenderLink> link);

// Closes the socket under a stream so pending reads and writes end; a UDP
// stream is ended from this side (its FIN follows what was written).
void shutdown_stream(ws::WsStream& stream);

}  // namespace wevi_zivara::server
