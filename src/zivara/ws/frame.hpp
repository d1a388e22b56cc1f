#pragma once
// WebSocket frames (RFC 6455 section 5): the stateful parser that takes
// complete frames off a receive buffer and reassembles fragmented messages,
// and the pieces the frame writer is built from. No extensions, no
// subprotocols; masked and unmasked frames are accepted in both directions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zivara/rt/io_error.hpp"
#include "zivara/ws/recv_buffer.hpp"

namespace wevi_zivara::ws {

using rt::IoError;
using rt::IoResult;

inline constexpr std::size_t kMaxWsPayload = 33554432;  // 32 MiB, per frame and per message

namespace opcode {
inline constexpr std::uint8_t continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA;
}

struct WsText {
  std::string text;
};
struct WsBinary {
  std::vector<std::uint8_t> data;
};
struct WsPing {
  std::vector<std::uint8_t> data;
};
struct WsPong {
  std::vector<std::uint8_t> data;
};
struct WsClose {};
// One decoded message or control frame.
using WsFrame = std::variant<WsText, WsBinary, WsPing, WsPong, WsClose>;

// Reassembly state of one receiving direction; owned by its reader.
struct WsFragmentState {
  std::uint8_t opcode = 0;                           // first fragment's opcode (1 or 2)
  std::optional<std::vector<std::uint8_t>> partial;  // absent: no message in progress
  std::size_t held = 0;                              // bytes of the last viewed frame, still in the buffer
  std::size_t unmasked = 0;                          // payload bytes of the frame arriving at the front, unmasked
  std::vector<std::uint8_t> message;                 // the last reassembled message handed out as a view
  // The largest frame or message taken (never more than kMaxWsPayload). A frame, or a
  // fragment that would carry its message past it, is refused once its header is in,
  // before its payload arrives; the owner may lower it for a peer not yet trusted.
  std::size_t message_limit = kMaxWsPayload;
};

// A message or control frame whose payload is not copied: it lies unmasked in
// the receive buffer, or (a message that came in fragments) in the state.
// Valid until the next pop or read on the same buffer and state, or until
// bytes are put into the buffer by other means (which may move it).
struct WsFrameView {
  std::uint8_t opcode = 0;  // text (UTF-8 checked), binary, close, ping or pong
  std::span<const std::uint8_t> payload;
};

// Takes the next complete message or control frame off the front of `buf`
// as a view; the frame's bytes leave the buffer at the next call. None: more
// bytes are needed (non-final fragments found so far are moved into
// `state`; of a masked frame still arriving, the payload bytes already in
// `buf` are unmasked there, and `state` counts them, so buffer and state
// stay together until that frame is complete). Errors are of kind invalid
// data; see the implementation for what each one leaves in the buffer and
// the state.
IoResult<std::optional<WsFrameView>> try_pop_ws_view(RecvBuffer& buf, WsFragmentState& state);

// The same as an owned frame, with the frame taken out of the buffer at once.
IoResult<std::optional<WsFrame>> try_pop_ws_frame_stateful(RecvBuffer& buf, WsFragmentState& state);

// A complete data message: opcode 1 -> Text (UTF-8 checked), 2 -> Binary.
IoResult<WsFrame> decode_completed_data_frame(std::uint8_t opcode, std::vector<std::uint8_t> payload);

// Frame header with FIN set: 2, 4 or 10 bytes, plus the key when masked.
struct WsHeader {
  std::array<std::uint8_t, 14> bytes{};
  std::size_t size = 0;
};
WsHeader encode_ws_header(std::uint8_t opcode, std::uint64_t payload_len, const std::uint32_t* mask_key);

// XORs data with the 4-byte key (byte i with key byte (i + offset) mod 4).
void apply_ws_mask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> key, std::size_t offset = 0);
// Copies src into dst (same size) and masks it in the same pass.
void copy_and_mask(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, std::array<std::uint8_t, 4> key);

// Appends one whole frame of `payload` to `out`, masked with a fresh key from
// `next_mask_key` when `mask` (client frames); false, with `out` unchanged, when
// no key can be drawn.
bool append_ws_frame(std::vector<std::uint8_t>& out, std::uint8_t opcode, std::span<const std::uint8_t> payload,
                     bool mask);

// Bytes of the frame at the front of `data` (header, key and payload) once
// its header is complete; 0 before that or when its length is refused.
std::size_t ws_frame_wire_size(std::span<const std::uint8_t> data);

}  // namespace wevi_zivara::ws
