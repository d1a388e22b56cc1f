#pragma once
// The frame socket session: one host's live session between its controller
// client and a web view page on this machine, after the upgrade and ticket.
//
// Two tasks on the connection's strand: the writer (the caller of
// `run_frame_socket_session`, the only writer of the socket) pushes audio
// packets, cursor-state messages and video (H.264 bursts of at most 8 units
// or 1 MiB per pass, else the newest still frame); the reader (the only
// reader) hands the web view's input and acknowledgements to the client and
// queues pongs and the close reply (at most 32) for the writer. A pass
// follows at once on a queued control frame, the reader's end or any
// notification of the client (forwarded by three small tasks on the same
// strand), else after 1 ms while H.264 is ready and 24 ms when not. The session outlives reconnects of the
// controller: it moves to a newer connected client of the same host id.
//
// It ends when the reader stops (end of stream, read error, close, a frame
// over 256 KiB, more than 512 KiB undecoded), a queued close is written, or
// any write fails; each write call is bounded by 4 s. Nothing is logged.
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "zivara/client/frame_store.hpp"
#include "zivara/client/registry.hpp"
#include "zivara/frame_ws/frames.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/io_error.hpp"

namespace wevi_zivara::client {
class WrpZivaraClient;
}

namespace wevi_zivara::frame_ws {

inline constexpr std::chrono::seconds kWriteCallLimit{4};
inline constexpr std::size_t kBurstUnits = 8;
inline constexpr std::size_t kBurstBytes = 1u << 20;
inline constexpr std::chrono::milliseconds kReadyWait{1};
inline constexpr std::chrono::milliseconds kIdleWait{24};
inline constexpr std::chrono::milliseconds kGapKeyframeSpacing{180};
inline constexpr std::chrono::milliseconds kEmptyKeyframeSpacing{280};

// One pass's H.264 burst from a frame store: the units after `after_seq`
// in order, at most 8, and none after the one that brings the pass to
// 1 MiB. How it ended tells whether a key frame should be asked for.
class H264Burst {
 public:
  enum class End { open, full, drained, gap };
  H264Burst(client::LatestZivaraFrameStore& store, std::uint32_t after_seq) : store_(store), after_(after_seq) {}
  // The next unit, handed out by the store; none once the pass is over.
  std::optional<client::EncodedH264Frame> next();
  End end() const { return end_; }

 private:
  client::LatestZivaraFrameStore& store_;
  std::uint32_t after_;
  std::size_t units_ = 0, bytes_ = 0;
  End end_ = End::open;
};

// One final binary message (0x82), header and payload in gathered writes
// until every byte is out. Errors: "ws loopback write timeout" (timed out)
// when one write call takes over 4 s, "ws write_vectored returned 0".
asio::awaitable<rt::IoResult<void>> send_binary_ws_frame(asio::ip::tcp::socket& w,
                                                         std::span<const std::uint8_t> payload);

// Runs the session to its end and closes the socket. `pending`: bytes that
// followed the ticket frame. Must run on the socket's strand; `clock`
// spaces the key-frame requests.
asio::awaitable<void> run_frame_socket_session(std::shared_ptr<asio::ip::tcp::socket> socket, Bytes pending,
                                               std::string host_id, std::shared_ptr<client::WrpZivaraClient> client,
                                               std::shared_ptr<client::ClientRegistry> registry,
                                               const rt::Clock& clock = rt::system_clock());

}  // namespace wevi_zivara::frame_ws
