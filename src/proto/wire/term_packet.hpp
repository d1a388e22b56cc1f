// Terminal packets of a session, each naming its terminal by `term_num`
// (u16, assigned by the host):
//   0x20 data      term_num u16, offset u64, then 0..32768 data bytes
//   0x21 resize    term_num, cols, rows, pixel_width, pixel_height (u16 each)
//   0x22 flow ack  term_num u16, offset u64, window u32
//   0x23 signal    term_num u16, code u8 (1..5)
// Only the host's output has an encoder; the controller writes its packets
// by these layouts. Decoders of the fixed-size packets ignore trailing bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/wire/bytes.hpp"
#include "proto/wire/wrp_error.hpp"

namespace wevi_proto::wire {

struct TermData {
  std::uint16_t term_num = 0;
  std::uint64_t offset = 0;  // host to controller: position in the output stream; else 0
  ByteView data;             // inside the decoded packet
};

// Opcode 0x20, term_num, offset and at most the first 32768 bytes of `data`.
Bytes encode_term_data(std::uint16_t term_num, std::uint64_t offset, ByteView data);
WrpResult<TermData> decode_term_data(ByteView packet);

struct TermResizePacket {
  std::uint16_t term_num = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
  static WrpResult<TermResizePacket> decode(ByteView packet);
  friend bool operator==(const TermResizePacket&, const TermResizePacket&) = default;
};

struct TermAckPacket {
  std::uint16_t term_num = 0;
  std::uint64_t offset = 0;  // output consumed up to here
  std::uint32_t window = 0;  // bytes granted from `offset`
  static WrpResult<TermAckPacket> decode(ByteView packet);
  friend bool operator==(const TermAckPacket&, const TermAckPacket&) = default;
};

enum class TermSignalCode : std::uint8_t {
  Interrupt = 1,  // SIGINT
  Terminate = 2,  // SIGTERM
  Kill = 3,       // SIGKILL
  Stop = 4,       // SIGTSTP
  HangUp = 5,     // SIGHUP
};

// The code of a signal name ("INT", "SIGINT", "CTRL_C", ...), matched after
// trimming white space and upper-casing ASCII letters; nothing otherwise.
std::optional<TermSignalCode> term_signal_from_name(std::string_view name);

struct TermSignalPacket {
  std::uint16_t term_num = 0;
  TermSignalCode code = TermSignalCode::Interrupt;
  static WrpResult<TermSignalPacket> decode(ByteView packet);
  friend bool operator==(const TermSignalPacket&, const TermSignalPacket&) = default;
};

}  // namespace wevi_proto::wire
