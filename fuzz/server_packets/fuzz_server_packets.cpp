// Binary session packets of every opcode, of any length, on an
// authenticated host session over an in-memory stream: input, frame
// acknowledgements, terminal and tunnel packets and unknown opcodes never
// crash or hang the session, and it ends once the input ends.
//
// Input: one mode byte, then packets, each a length (u16, little-endian) and
// that many bytes (fewer at the end), sealed as packet records and framed.
//   mode bit 0: the session first subscribes to a stream of a small RGBA
//               picture, so frame acknowledgements meet a live pump;
//   mode bit 1: terminals on, with terminal 1 (a real /bin/sh), loopback
//               tunnel "fz" and TCP tunnel stream 1 to an echo service open.
#include <cstdint>

#include <asio/io_context.hpp>

#include "support/fuzz_target.hpp"
#include "support/server_harness.hpp"

namespace fuzz_server_packets {

WEVI_FUZZ_TARGET(fuzz_server_packets)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool stream = data[0] & 1, live = data[0] & 2;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  auto& io = wevi_fuzz::session_context();
  wevi_fuzz::SessionUnderFuzz s(io, wevi_fuzz::fuzz_backend(), live);
  s.key_exchange();
  s.hello();
  if (live) s.open_live_services();
  if (stream) s.send_request(wevi_proto::WrpRpcRequest(wevi_proto::request::SubscribeStream{"display-0", 30, {}}), 5);
  while (rest.size() >= 2) {
    const std::size_t len = std::min<std::size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
    s.seal_and_feed(wevi_zivara::e2ee::kRecordKindPacket, rest.subspan(2, len));
    rest = rest.subspan(2 + len);
  }
  s.finish();
  return 0;
}

}  // namespace fuzz_server_packets
