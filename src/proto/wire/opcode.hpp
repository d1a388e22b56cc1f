// The first byte of every binary session packet.
//
// 0x08 (cursor state), 0x09 (input acknowledgement), 0x12 (pipeline
// telemetry) and 0x13 (audio) belong to packets of the live media path with
// codecs of their own; the input decoder refuses them like every other byte
// it does not know.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/wire/bytes.hpp"

namespace wevi_proto::wire {

enum class Opcode : std::uint8_t {
  Multitouch = 0x01,
  HidKey = 0x02,
  Nav = 0x03,
  TextCommit = 0x04,
  Gamepad = 0x05,
  Pointer = 0x06,
  Wheel = 0x07,
  ReleaseAll = 0x0A,
  VideoFrame = 0x10,
  VideoFrameAck = 0x11,
  TermData = 0x20,
  TermResize = 0x21,
  TermAck = 0x22,
  TermSignal = 0x23,
  TunnelData = 0x30,
  TunnelAck = 0x31,
  TunnelClose = 0x32,
};

constexpr std::uint8_t byte_of(Opcode op) { return static_cast<std::uint8_t>(op); }

// A packet of at least `min_size` bytes that starts with `op`.
inline bool has_opcode(ByteView p, Opcode op, std::size_t min_size) {
  return p.size() >= min_size && p[0] == byte_of(op);
}

// Largest data chunk of a terminal or tunnel data packet, in bytes.
inline constexpr std::size_t kMaxDataChunk = 32768;

}  // namespace wevi_proto::wire
