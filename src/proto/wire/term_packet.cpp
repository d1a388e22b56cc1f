#include "proto/wire/term_packet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "proto/unicode/utf8.hpp"
#include "proto/wire/opcode.hpp"

namespace wevi_proto::wire {
namespace {

constexpr std::size_t kTermDataHeader = 11;

}  // namespace

Bytes encode_term_data(std::uint16_t term_num, std::uint64_t offset, ByteView data) {
  const ByteView chunk = data.first(std::min(data.size(), kMaxDataChunk));
  return PacketWriter(kTermDataHeader + chunk.size())
      .u8(byte_of(Opcode::TermData))
      .le(term_num)
      .le(offset)
      .bytes(chunk)
      .take();
}

WrpResult<TermData> decode_term_data(ByteView p) {
  if (!has_opcode(p, Opcode::TermData, kTermDataHeader)) return protocol_fault("invalid terminal data frame");
  if (p.size() - kTermDataHeader > kMaxDataChunk) return protocol_fault("terminal data chunk exceeds 32 KiB limit");
  return TermData{load_le<std::uint16_t>(p, 1), load_le<std::uint64_t>(p, 3), p.subspan(kTermDataHeader)};
}

WrpResult<TermResizePacket> TermResizePacket::decode(ByteView p) {
  if (!has_opcode(p, Opcode::TermResize, 11)) return protocol_fault("invalid terminal resize packet");
  return TermResizePacket{load_le<std::uint16_t>(p, 1), load_le<std::uint16_t>(p, 3), load_le<std::uint16_t>(p, 5),
                          load_le<std::uint16_t>(p, 7), load_le<std::uint16_t>(p, 9)};
}

WrpResult<TermAckPacket> TermAckPacket::decode(ByteView p) {
  if (!has_opcode(p, Opcode::TermAck, 15)) return protocol_fault("invalid terminal flow-control ack packet");
  return TermAckPacket{load_le<std::uint16_t>(p, 1), load_le<std::uint64_t>(p, 3), load_le<std::uint32_t>(p, 11)};
}

WrpResult<TermSignalPacket> TermSignalPacket::decode(ByteView p) {
  if (!has_opcode(p, Opcode::TermSignal, 4)) return protocol_fault("invalid terminal signal packet");
  if (p[3] < 1 || p[3] > 5) return protocol_fault(fmt::format("unknown terminal signal code {}", p[3]));
  return TermSignalPacket{load_le<std::uint16_t>(p, 1), static_cast<TermSignalCode>(p[3])};
}

std::optional<TermSignalCode> term_signal_from_name(std::string_view name) {
  std::string upper(unicode::trim_white_space(name));
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  struct Entry {
    std::string_view name;
    TermSignalCode code;
  };
  static constexpr Entry kNames[] = {
      {"INT", TermSignalCode::Interrupt},     {"SIGINT", TermSignalCode::Interrupt},
      {"CTRL_C", TermSignalCode::Interrupt},  {"TERM", TermSignalCode::Terminate},
      {"SIGTERM", TermSignalCode::Terminate}, {"KILL", TermSignalCode::Kill},
      {"SIGKILL", TermSignalCode::Kill},      {"TSTP", TermSignalCode::Stop},
      {"SIGTSTP", TermSignalCode::Stop},      {"CTRL_Z", TermSignalCode::Stop},
      {"HUP", TermSignalCode::HangUp},        {"SIGHUP", TermSignalCode::HangUp},
  };
  for (const Entry& e : kNames)
    if (e.name == upper) return e.code;
  return std::nullopt;
}

}  // namespace wevi_proto::wire
