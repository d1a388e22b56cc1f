/*
 * Parses the WebSocket frames a client sends, hands their content on, and builds the binary
 * messages that carry picture changes back. decode_at is the one parser:
 * try_decode_client_ws_frame uses it to take a single frame, drain_decoded_client_frames to work
 * through a whole buffer. No state is kept here; an incomplete frame stays in the caller's buffer
 * until more bytes are appended. In the other direction, changed_box finds what differs between
 * two pictures and the encode functions pack such boxes, sending a box of one colour as a single
 * pixel.
 */
#include "zivara/frame_ws/frames.hpp"

#include <algorithm>
#include <cstring>

namespace wevi_zivara::frame_ws {

namespace {

enum class Decoded { incomplete, frame, oversized };

// One frame at the front of `in`; `used` is its length in bytes.
Decoded decode_at(std::span<const std::uint8_t> in, ClientFrame& out, std::size_t& used) {
  if (in.size() < 2) return Decoded::incomplete;
  // The low 7 bits are the length itself up to 125; 126 announces a 16-bit length and 127 a 64-bit
  // one, both big-endian.
  const std::uint8_t code = in[1] & 0x7F;
  std::size_t header = 2;
  std::uint64_t len = code;
  if (code == 126) {
    if (in.size() < 4) return Decoded::incomplete;
    len = (std::uint64_t{in[2]} << 8) | in[3];
    header = 4;
  } else if (code == 127) {
    if (in.size() < 10) return Decoded::incomplete;
    len = 0;
    for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | in[i];
    header = 10;
    // Tested before the payload has arrived, so a huge announced length is refused after 10 bytes.
    // It also keeps the sums below from overflowing. The 16-bit form ends at 65535 and needs no
    // test.
    if (len > kMaxClientFrame) return Decoded::oversized;
  }
  const bool masked = (in[1] & 0x80) != 0;
  // The masking key, if there is one, sits between the length and the payload, so its place is
  // noted before the header grows by 4.
  const std::size_t key_at = header;
  if (masked) header += 4;
  // The first comparison protects the subtraction in the second from wrapping. `out` and `used`
  // are written only once the whole frame is present.
  if (in.size() < header || in.size() - header < len) return Decoded::incomplete;
  out.opcode = in[0] & 0x0F;
  out.payload.assign(in.begin() + static_cast<std::ptrdiff_t>(header),
                     in.begin() + static_cast<std::ptrdiff_t>(header + len));
  if (masked)
    for (std::size_t i = 0; i < out.payload.size(); ++i) out.payload[i] ^= in[key_at + (i & 3)];
  used = header + static_cast<std::size_t>(len);
  return Decoded::frame;
}

void dispatch_binary(const Bytes& p, ClientFrameSink& client) {
  // The first byte tells the two kinds apart. A short 0x11 message is dropped here and not tried
  // as input.
  if (!p.empty() && p[0] == 0x11) {
    if (p.size() < 8) return;
    if (auto ack = wevi_proto::wire::VideoFrameAck::decode(p)) client.video_ack(*ack);
    return;
  }
  if (auto packet = wevi_proto::wire::WrpInputPacket::decode(p)) client.input(*packet);
}

}  // namespace

std::optional<ClientFrame> try_decode_client_ws_frame(Bytes& buf) {
  ClientFrame f;
  std::size_t used = 0;
  switch (decode_at(buf, f, used)) {
    case Decoded::incomplete:
      return std::nullopt;
    case Decoded::oversized:
      // The announced payload can't be skipped, so the start of the next frame is unknown and the
      // remaining bytes are useless.
      buf.clear();
      return ClientFrame{0x8, {}};
    case Decoded::frame:
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
      return f;
  }
  return std::nullopt;
}

// Picks the shortest length form. 300 bytes give 0x82, 126, 0x01, 0x2C; 70000 bytes give 0x82, 127
// and the eight bytes 00 00 00 00 00 01 11 70.
std::size_t binary_frame_header(std::size_t len, std::array<std::uint8_t, 10>& out) {
  out[0] = 0x82;
  if (len <= 125) {
    out[1] = static_cast<std::uint8_t>(len);
    return 2;
  }
  if (len <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(std::uint64_t{len} >> (56 - 8 * i));
  return 10;
}

bool drain_decoded_client_frames(Bytes& buf, ClientFrameSink& client, ControlFrames& control) {
  // Frames are taken by offset and the consumed prefix erased once, so a
  // buffer of many small frames costs one move, not one per frame.
  std::size_t at = 0;
  bool go_on = true;
  ClientFrame f;
  while (go_on) {
    std::size_t used = 0;
    const auto d = decode_at(std::span<const std::uint8_t>(buf).subspan(at), f, used);
    if (d == Decoded::incomplete) break;
    if (d == Decoded::oversized) {
      buf.clear();
      at = 0;
      (void)control.push(Bytes(kCloseFrame.begin(), kCloseFrame.end()));
      return false;
    }
    at += used;
    switch (f.opcode) {
      case 0x2:
        dispatch_binary(f.payload, client);
        break;
      case 0x9: {
        // A control frame may carry at most 125 bytes, which also lets the length fit the single
        // byte below.
        const std::size_t n = std::min<std::size_t>(f.payload.size(), 125);
        Bytes pong{0x8A, static_cast<std::uint8_t>(n)};
        pong.insert(pong.end(), f.payload.begin(), f.payload.begin() + static_cast<std::ptrdiff_t>(n));
        // A full queue drops the pong: only the latest ping needs one.
        if (control.push(std::move(pong)) == ControlPush::closed) go_on = false;
        break;
      }
      case 0x8:
        (void)control.push(Bytes(kCloseFrame.begin(), kCloseFrame.end()));
        // Frames behind the close are not handled; the loop ends with `at` just past the close
        // frame.
        go_on = false;
        break;
      default:
        break;  // text, pong, continuation and unknown opcodes
    }
  }
  // What remains after a normal pass is the start of an incomplete frame, now at the front for the
  // next call.
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  return go_on && buf.size() <= kMaxUndecodedBytes;
}

ChangedBox changed_box(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after, std::uint32_t width,
                       std::uint32_t height) {
  const std::size_t stride = std::size_t{width} * 4;
  // Guards the row comparisons against reading past either picture. Buffers that are too small
  // give the same empty box as equal pictures.
  if (stride == 0 || before.size() < stride * height || after.size() < stride * height) return {};
  auto row_differs = [&](std::uint32_t y) {
    return std::memcmp(before.data() + y * stride, after.data() + y * stride, stride) != 0;
  };
  std::uint32_t top = 0;
  while (top < height && !row_differs(top)) ++top;
  if (top == height) return {};
  std::uint32_t bottom = height;  // one past the last row that differs
  while (bottom > top + 1 && !row_differs(bottom - 1)) --bottom;
  // Columns: the first and last pixel that differ in any of those rows (the top one differs, so
  // the box is never empty); each row is scanned only outside the box found so far.
  std::uint32_t left = width, right = 0;
  // In a picture 10 wide that differs at row 2, column 5 and at row 4, column 3, the rows run from
  // 2 to 5. Row 2 sets left 5 and right 6, row 3 changes nothing, row 4 moves left to 3, and the
  // box is x 3, y 2, 3 by 3.
  for (std::uint32_t y = top; y < bottom; ++y) {
    const std::uint8_t* b = before.data() + y * stride;
    const std::uint8_t* a = after.data() + y * stride;
    std::uint32_t x = 0;
    while (x < left && std::memcmp(b + 4 * x, a + 4 * x, 4) == 0) ++x;
    left = std::min(left, x);
    std::uint32_t end = width;
    while (end > right && end > left && std::memcmp(b + 4 * (end - 1), a + 4 * (end - 1), 4) == 0) --end;
    right = std::max(right, end);
  }
  return ChangedBox{left, top, right - left, bottom - top};
}

bool box_is_one_colour(std::span<const std::uint8_t> rgba, std::uint32_t width, const ChangedBox& box) {
  // A single pixel takes 4 bytes either way, so it counts as ordinary pixels; an empty box has no
  // colour to read.
  return box.area() > 1 && wevi_proto::wire::one_colour(rgba, width, box);
}

// The caller must pass a box that lies inside the picture, since rows are read at the box's own
// offsets. A 100 by 50 box gives 32 + 20000 bytes, or 36 when it has one colour.
Bytes encode_rect_message(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                          std::uint32_t seq, const ChangedBox& box) {
  const bool fill = box_is_one_colour(rgba, width, box);
  Bytes out;
  out.reserve(kRectHeadBytes + (fill ? 4 : std::size_t{box.width} * box.height * 4));
  out.insert(out.end(), {'R', 'E', 'C', 'T'});
  for (const std::uint32_t v : {width, height, seq, box.x, box.y, box.width, box.height})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  const std::size_t stride = std::size_t{width} * 4;
  if (fill) {
    const auto* first = rgba.data() + box.y * stride + std::size_t{box.x} * 4;
    out.insert(out.end(), first, first + 4);
    return out;
  }
  for (std::uint32_t y = box.y; y < box.y + box.height; ++y) {
    const auto* row = rgba.data() + y * stride + std::size_t{box.x} * 4;
    out.insert(out.end(), row, row + std::size_t{box.width} * 4);
  }
  return out;
}

Bytes encode_rects_message(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                           std::uint32_t seq, std::span<const ChangedBox> boxes) {
  std::size_t size = kRectsHeadBytes;
  // Counts full pixels for each box, so this is an upper bound; boxes of one colour make the
  // message shorter.
  for (const ChangedBox& b : boxes) size += kRectsBoxHeadBytes + std::size_t{b.width} * b.height * 4;
  Bytes out;
  out.reserve(size);
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  out.insert(out.end(), {'R', 'E', 'C', 'S'});
  for (const std::uint32_t v : {width, height, seq, static_cast<std::uint32_t>(boxes.size())}) put(v);
  const std::size_t stride = std::size_t{width} * 4;
  for (const ChangedBox& b : boxes) {
    const bool fill = box_is_one_colour(rgba, width, b);
    for (const std::uint32_t v : {b.x, b.y, b.width, b.height}) put(v);
    // The length lets a reader step from box to box. A length of 4 for a box of more than one
    // pixel means a fill.
    put(fill ? 4 : b.width * b.height * 4);
    const auto* first = rgba.data() + b.y * stride + std::size_t{b.x} * 4;
    if (fill) {
      out.insert(out.end(), first, first + 4);
      continue;
    }
    for (std::uint32_t y = 0; y < b.height; ++y)
      out.insert(out.end(), first + y * stride, first + y * stride + b.width * 4);
  }
  return out;
}

}  // namespace wevi_zivara::frame_ws
