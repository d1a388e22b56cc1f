#include "zivara/ws/frame.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include <emmintrin.h>

#include <fmt/format.h>

#include "proto/unicode/utf8.hpp"

namespace wevi_zivara::ws {

namespace {

std::unexpected<IoError> invalid(std::string message) {
  return rt::io_fail(rt::IoErrorKind::invalid_data, std::move(message));
}

std::unexpected<IoError> unsupported_opcode(std::uint8_t op) {
  return invalid(fmt::format("unsupported WebSocket opcode 0x{:x}", op));
}

}  // namespace

void apply_ws_mask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> key, std::size_t offset) {
  std::array<std::uint8_t, 16> k16;
  for (std::size_t i = 0; i < 16; ++i) k16[i] = key[(i + offset) & 3];
  const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k16.data()));
  std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  std::size_t i = 0;
  // 64 bytes per step with SSE2 (the x86-64 baseline), then the tail.
  for (; i + 64 <= n; i += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_xor_si128(a, k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i + 16), _mm_xor_si128(b, k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i + 32), _mm_xor_si128(c, k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i + 48), _mm_xor_si128(d, k));
  }
  for (; i + 16 <= n; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i),
                     _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), k));
  for (; i < n; ++i) p[i] ^= key[(i + offset) & 3];
}

void copy_and_mask(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, std::array<std::uint8_t, 4> key) {
  std::array<std::uint8_t, 16> k16;
  for (std::size_t i = 0; i < 16; ++i) k16[i] = key[i & 3];
  const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k16.data()));
  const std::size_t n = src.size();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src.data() + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst.data() + i), _mm_xor_si128(v, k));
  }
  for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

WsHeader encode_ws_header(std::uint8_t op, std::uint64_t len, const std::uint32_t* mask_key) {
  WsHeader h;
  h.bytes[0] = static_cast<std::uint8_t>((op & 0x0F) | 0x80);
  const std::uint8_t mask_bit = mask_key ? 0x80 : 0;
  if (len <= 125) {
    h.bytes[1] = static_cast<std::uint8_t>(mask_bit | len);
    h.size = 2;
  } else if (len <= 65535) {
    h.bytes[1] = mask_bit | 126;
    h.bytes[2] = static_cast<std::uint8_t>(len >> 8);
    h.bytes[3] = static_cast<std::uint8_t>(len);
    h.size = 4;
  } else {
    h.bytes[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<std::uint8_t>(len >> (56 - 8 * i));
    h.size = 10;
  }
  if (mask_key) {
    std::memcpy(h.bytes.data() + h.size, mask_key, 4);
    h.size += 4;
  }
  return h;
}

std::size_t ws_frame_wire_size(std::span<const std::uint8_t> d) {
  if (d.size() < 2) return 0;
  std::uint64_t len = d[1] & 0x7F;
  std::size_t header = 2;
  if (len == 126) {
    if (d.size() < 4) return 0;
    len = (std::uint64_t(d[2]) << 8) | d[3];
    header = 4;
  } else if (len == 127) {
    if (d.size() < 10) return 0;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | d[2 + i];
    if (len > kMaxWsPayload) return 0;
    header = 10;
  }
  return header + ((d[1] & 0x80) ? 4 : 0) + static_cast<std::size_t>(len);
}

IoResult<WsFrame> decode_completed_data_frame(std::uint8_t op, std::vector<std::uint8_t> payload) {
  if (op == opcode::text) {
    std::string text(payload.begin(), payload.end());
    if (!wevi_proto::unicode::is_valid_utf8(text)) return invalid("invalid UTF-8 in WebSocket text frame");
    return WsFrame(WsText{std::move(text)});
  }
  if (op == opcode::binary) return WsFrame(WsBinary{std::move(payload)});
  return unsupported_opcode(op);
}

// Error outcomes and what they leave behind:
//   RSV bit set / bad control frame / 64-bit length over 32 MiB: nothing
//   consumed. Stray continuation, reserved opcode, bad UTF-8: the frame is
//   consumed. Continuation past 32 MiB: consumed, partial message discarded.
//   Interleaved fragmented message: consumed, earlier partial message kept.
IoResult<std::optional<WsFrameView>> try_pop_ws_view(RecvBuffer& buf, WsFragmentState& state) {
  buf.consume(std::exchange(state.held, 0));
  for (;;) {
    auto d = buf.writable_data();
    const std::size_t n = d.size();
    if (n < 2) return std::nullopt;
    const bool fin = d[0] & 0x80;
    const std::uint8_t op = d[0] & 0x0F;
    const bool masked = d[1] & 0x80;
    const std::uint8_t code = d[1] & 0x7F;
    if (d[0] & 0x70) return invalid("WebSocket non-zero RSV bits without negotiated extension");
    if ((op & 0x08) && (!fin || code >= 126)) return invalid("invalid fragmented or oversized WebSocket control frame");

    std::uint64_t len = code;
    std::size_t header = 2;
    if (code == 126) {
      if (n < 4) return std::nullopt;
      len = (std::uint64_t(d[2]) << 8) | d[3];
      header = 4;
    } else if (code == 127) {
      if (n < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | d[2 + i];
      header = 10;
      if (len > kMaxWsPayload) return invalid("WebSocket frame too large");
    }
    const std::size_t key_at = header;
    if (masked) header += 4;
    if (n < header || n - header < len) return std::nullopt;

    // Unmasked where it lies; no copy.
    const auto payload = d.subspan(header, len);
    if (masked) apply_ws_mask(payload, {d[key_at], d[key_at + 1], d[key_at + 2], d[key_at + 3]});
    const std::size_t frame = header + len;
    auto text_ok = [](std::span<const std::uint8_t> p) {
      return wevi_proto::unicode::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
    };

    switch (op) {
      case opcode::continuation: {
        if (!state.partial) {
          buf.consume(frame);
          return invalid("unexpected continuation frame without initial fragment");
        }
        auto partial = std::move(*state.partial);
        state.partial.reset();
        if (partial.size() + payload.size() > kMaxWsPayload) {
          buf.consume(frame);
          return invalid("fragmented WebSocket frame too large");
        }
        partial.insert(partial.end(), payload.begin(), payload.end());
        buf.consume(frame);
        if (!fin) {
          state.partial = std::move(partial);
          continue;
        }
        if (state.opcode == opcode::text && !text_ok(partial)) return invalid("invalid UTF-8 in WebSocket text frame");
        state.message = std::move(partial);
        return std::optional<WsFrameView>(WsFrameView{state.opcode, state.message});
      }
      case opcode::text:
      case opcode::binary:
        if (fin) {
          if (op == opcode::text && !text_ok(payload)) {
            buf.consume(frame);
            return invalid("invalid UTF-8 in WebSocket text frame");
          }
          state.held = frame;
          return std::optional<WsFrameView>(WsFrameView{op, payload});
        }
        if (state.partial) {
          buf.consume(frame);
          return invalid("interleaved non-control fragmented frame");
        }
        state.opcode = op;
        state.partial.emplace(payload.begin(), payload.end());
        buf.consume(frame);
        continue;
      case opcode::close:
      case opcode::ping:
      case opcode::pong:
        state.held = frame;
        return std::optional<WsFrameView>(WsFrameView{op, payload});
      default:
        buf.consume(frame);
        return unsupported_opcode(op);
    }
  }
}

IoResult<std::optional<WsFrame>> try_pop_ws_frame_stateful(RecvBuffer& buf, WsFragmentState& state) {
  auto popped = try_pop_ws_view(buf, state);
  if (!popped) return std::unexpected(popped.error());
  if (!*popped) return std::nullopt;
  const WsFrameView v = **popped;
  // A reassembled message is moved out of the state; anything else copied
  // out of the buffer, which then lets it go.
  std::vector<std::uint8_t> payload;
  if (!state.message.empty() && v.payload.data() == state.message.data())
    payload = std::exchange(state.message, {});
  else
    payload.assign(v.payload.begin(), v.payload.end());
  buf.consume(std::exchange(state.held, 0));
  switch (v.opcode) {
    case opcode::text:
      return std::optional<WsFrame>(WsText{std::string(payload.begin(), payload.end())});
    case opcode::binary:
      return std::optional<WsFrame>(WsBinary{std::move(payload)});
    case opcode::ping:
      return std::optional<WsFrame>(WsPing{std::move(payload)});
    case opcode::pong:
      return std::optional<WsFrame>(WsPong{std::move(payload)});
    default:
      return std::optional<WsFrame>(WsClose{});
  }
}

}  // namespace wevi_zivara::ws
