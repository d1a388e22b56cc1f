#pragma once
// The frame socket's own WebSocket framing: client frames as the web view
// sends them (masked or not, fragments not joined, unknown opcodes kept,
// 256 KiB limit on the 64-bit length form read as a close), the header of
// the binary messages it receives, and the dispatch of the web view's
// messages to the controller client and the control queue.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/wire/input_packet.hpp"
#include "proto/wire/rect_update.hpp"
#include "proto/wire/video_packet.hpp"

namespace wevi_zivara::frame_ws {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxClientFrame = 262144;     // 64-bit length form only
inline constexpr std::size_t kMaxUndecodedBytes = 524288;  // the reader stops beyond this
inline constexpr std::size_t kMaxControlFrames = 32;       // pongs and the close reply waiting
inline constexpr std::array<std::uint8_t, 2> kCloseFrame{0x88, 0x00};

struct ClientFrame {
  std::uint8_t opcode = 0;  // low 4 bits of the first byte; FIN and RSV ignored
  Bytes payload;            // unmasked
};

// Takes one complete frame off the front of `buf`; none (nothing taken)
// while incomplete. A 64-bit length above 256 KiB empties `buf` and comes
// back as a close frame without payload.
std::optional<ClientFrame> try_decode_client_ws_frame(Bytes& buf);

// The header of a final, unmasked binary frame (0x82) for `len` bytes into
// `out`; returns its length (2, 4 or 10).
std::size_t binary_frame_header(std::size_t len, std::array<std::uint8_t, 10>& out);

// The part of a picture that changed: the smallest box holding every pixel where two pictures
// of the same size differ (of no size when none does).
using ChangedBox = wevi_proto::wire::PixelRect;
// `before` and `after` are RGBA pictures of `width` x `height`, rows without padding.
ChangedBox changed_box(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after, std::uint32_t width,
                       std::uint32_t height);

// The message that lays `box` of the picture `rgba` (width x height, sequence `seq`) over the
// picture the web view was sent last: "RECT", then width, height, seq, x, y, w, h (u32,
// little-endian), then the box's rows of RGBA, top to bottom; a box of more than one pixel that
// is all one colour, only that colour's 4 bytes (a screen filled with a colour costs a few
// bytes, not the whole picture). A box of no size carries only the sequence (a picture like the
// one before).
inline constexpr std::size_t kRectHeadBytes = 32;
// `box` of the picture (`width` pixels a row) holds more than one pixel, all of one colour.
bool box_is_one_colour(std::span<const std::uint8_t> rgba, std::uint32_t width, const ChangedBox& box);

// The message that lays several boxes of the picture `rgba` (width x height, sequence `seq`)
// over the picture the web view was sent last, in one go: "RECS", then width, height, seq and
// the count of boxes (u32, little-endian), then for each box x, y, w, h and the length of its
// pixels (u32), then the pixels: its rows of RGBA, or for a box of one colour (of more than one
// pixel) that colour's 4 bytes.
inline constexpr std::size_t kRectsHeadBytes = 20;
inline constexpr std::size_t kRectsBoxHeadBytes = 20;
Bytes encode_rects_message(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                           std::uint32_t seq, std::span<const ChangedBox> boxes);
Bytes encode_rect_message(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                          std::uint32_t seq, const ChangedBox& box);

// Where the web view's input and acknowledgements go (the controller
// client in a session). Errors of the client are its own to drop.
class ClientFrameSink {
 public:
  virtual ~ClientFrameSink() = default;
  virtual void input(const wevi_proto::wire::WrpInputPacket& packet) = 0;
  virtual void video_ack(const wevi_proto::wire::VideoFrameAck& ack) = 0;
};

// The reader's side of the control queue, bounded at 32 frames.
enum class ControlPush { queued, full, closed };
class ControlFrames {
 public:
  virtual ~ControlFrames() = default;
  virtual ControlPush push(Bytes frame) = 0;
};

// Decodes and handles every complete frame in `buf`, in order: binary 0x11
// of 8 bytes or more is an acknowledgement (shorter: dropped), any other
// binary an input packet (undecodable: dropped), a ping queues its pong
// (first 125 bytes; dropped when the queue is full), a close queues the
// close reply; everything else is dropped. False to stop reading: a close
// arrived, the queue is closed, or more than 512 KiB remain undecoded.
bool drain_decoded_client_frames(Bytes& buf, ClientFrameSink& client, ControlFrames& control);

}  // namespace wevi_zivara::frame_ws
