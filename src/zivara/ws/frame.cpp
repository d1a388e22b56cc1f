#include "zivara/ws/frame.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include <immintrin.h>

#include <fmt/format.h>

#include "proto/cpu/features.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/ws/mask_key.hpp"

namespace wevi_zivara::ws {

namespace {

std::unexpected<IoError> invalid(std::string message) {
  return rt::io_fail(rt::IoErrorKind::invalid_data, std::move(message));
}

std::unexpected<IoError> unsupported_opcode(std::uint8_t op) {
  return invalid(fmt::format("unsupported WebSocket opcode 0x{:x}", op));
}

// The key as one little-endian word, turned so that its first byte is the
// one for the payload byte `offset`: byte i of any run that starts at a
// multiple of 4 then takes byte i % 4 of the word.
std::uint32_t key_word(std::array<std::uint8_t, 4> key, std::size_t offset) {
  std::uint32_t w;
  std::memcpy(&w, key.data(), 4);
  const unsigned turn = static_cast<unsigned>(offset & 3) * 8;
  return turn ? (w >> turn) | (w << (32 - turn)) : w;
}

// 128 bytes per step; each step loads before it stores, so dst may equal src.
__attribute__((target("avx2"))) std::size_t xor_key_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                                                         std::uint32_t word) {
  using V = __m256i_u;
  const __m256i k = _mm256_set1_epi32(static_cast<int>(word));
  const auto* in = reinterpret_cast<const V*>(src);
  auto* out = reinterpret_cast<V*>(dst);
  const std::size_t steps = n / 32;
  std::size_t i = 0;
  for (; i + 4 <= steps; i += 4) {
    const __m256i a = _mm256_loadu_si256(in + i), b = _mm256_loadu_si256(in + i + 1);
    const __m256i c = _mm256_loadu_si256(in + i + 2), d = _mm256_loadu_si256(in + i + 3);
    _mm256_storeu_si256(out + i, _mm256_xor_si256(a, k));
    _mm256_storeu_si256(out + i + 1, _mm256_xor_si256(b, k));
    _mm256_storeu_si256(out + i + 2, _mm256_xor_si256(c, k));
    _mm256_storeu_si256(out + i + 3, _mm256_xor_si256(d, k));
  }
  for (; i < steps; ++i) _mm256_storeu_si256(out + i, _mm256_xor_si256(_mm256_loadu_si256(in + i), k));
  return steps * 32;
}

// 16 bytes per step with SSE2 (the x86-64 baseline): runs too short for the
// wide loop, its tail, and CPUs without AVX2.
std::size_t xor_key_sse2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint32_t word) {
  const __m128i k = _mm_set1_epi32(static_cast<int>(word));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i_u*>(dst + i), _mm_xor_si128(v, k));
  }
  return i;
}

// dst[i] = src[i] ^ key[(i + offset) % 4]; dst and src are the same or apart.
void xor_with_key(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::array<std::uint8_t, 4> key,
                  std::size_t offset) {
  const std::uint32_t word = key_word(key, offset);
  std::size_t i = n >= 64 && wevi_proto::cpu::has_avx2() ? xor_key_avx2(dst, src, n, word) : 0;
  i += xor_key_sse2(dst + i, src + i, n - i, word);
  const std::uint64_t wide = word | (std::uint64_t{word} << 32);
  if (n - i >= 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= wide;
    std::memcpy(dst + i, &v, 8);
    i += 8;
  }
  for (; i < n; ++i) dst[i] = src[i] ^ static_cast<std::uint8_t>(word >> ((i & 3) * 8));
}

}  // namespace

void apply_ws_mask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> key, std::size_t offset) {
  xor_with_key(data.data(), data.data(), data.size(), key, offset);
}

void copy_and_mask(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, std::array<std::uint8_t, 4> key) {
  xor_with_key(dst.data(), src.data(), src.size(), key, 0);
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

bool append_ws_frame(std::vector<std::uint8_t>& out, std::uint8_t opcode, std::span<const std::uint8_t> payload,
                     bool mask) {
  std::optional<std::uint32_t> key;
  if (mask && !(key = next_mask_key())) return false;
  const auto header = encode_ws_header(opcode, payload.size(), key ? &*key : nullptr);
  // Appended, not sized first: the payload is not zero-filled before it is
  // copied (a file chunk's frame is 350 KB).
  if (const auto need = out.size() + header.size + payload.size(); need > out.capacity())
    out.reserve(std::max(need, 2 * out.capacity()));
  out.insert(out.end(), header.bytes.data(), header.bytes.data() + header.size);
  const std::size_t at = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  if (key && !payload.empty()) {
    std::array<std::uint8_t, 4> k{};
    std::memcpy(k.data(), &*key, 4);
    apply_ws_mask(std::span<std::uint8_t>(out).subspan(at), k);
  }
  return true;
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
    }
    const std::size_t key_at = header;
    if (masked) header += 4;
    // Sizes are checked on the header alone: a peer cannot make the buffer hold a frame, or
    // the state a message, beyond the limit by announcing it first.
    const std::uint64_t limit = std::min(state.message_limit, kMaxWsPayload);
    if (len > limit) return invalid("WebSocket frame too large");
    if (op == opcode::continuation && state.partial && state.partial->size() + len > limit) {
      buf.consume(static_cast<std::size_t>(std::min<std::uint64_t>(n, header + len)));
      state.partial.reset();
      state.unmasked = 0;
      return invalid("fragmented WebSocket frame too large");
    }
    if (n < header) return std::nullopt;
    // Unmasked where it lies, no copy; a frame still arriving as far as it
    // has come, while those bytes are fresh in the cache.
    const std::size_t arrived = std::min<std::uint64_t>(n - header, len);
    if (masked && arrived > state.unmasked) {
      const std::array<std::uint8_t, 4> key{d[key_at], d[key_at + 1], d[key_at + 2], d[key_at + 3]};
      apply_ws_mask(d.subspan(header + state.unmasked, arrived - state.unmasked), key, state.unmasked);
      state.unmasked = arrived;
    }
    if (arrived < len) return std::nullopt;
    state.unmasked = 0;

    const auto payload = d.subspan(header, len);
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
  const bool reassembled = !state.message.empty() && v.payload.data() == state.message.data();
  if (v.opcode == opcode::text) {
    // Straight into the text: one copy, whether from the buffer or the reassembly.
    WsText text{std::string(v.payload.begin(), v.payload.end())};
    if (reassembled) state.message = {};
    buf.consume(std::exchange(state.held, 0));
    return std::optional<WsFrame>(std::move(text));
  }
  // A reassembled message is moved out of the state; anything else copied
  // out of the buffer, which then lets it go.
  std::vector<std::uint8_t> payload;
  if (reassembled)
    payload = std::exchange(state.message, {});
  else
    payload.assign(v.payload.begin(), v.payload.end());
  buf.consume(std::exchange(state.held, 0));
  switch (v.opcode) {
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
