// Binary session packets of every opcode, of any length, on an
// authenticated host session over an in-memory stream: input, frame
// acknowledgements, terminal and tunnel packets and unknown opcodes never
// crash or hang the session, and it ends once its stream ends.
//
// Input: one mode byte, then packets, each a length (u16, little-endian) and
// that many bytes (fewer at the end), sealed as packet records and framed,
// given to the session kept for the mode (see support/server_harness.hpp; the
// mode's two bits are its slot).
//   mode bit 0: the session first subscribes to a stream of a small RGBA
//               picture, so frame acknowledgements meet a live pump;
//   mode bit 1: terminals on, with terminal 1 (a real /bin/sh), loopback
//               tunnel "fz" and TCP tunnel stream 1 to an echo service open.
#include <array>
#include <cstdint>

#include "support/fuzz_target.hpp"
#include "support/server_harness.hpp"

namespace fuzz_server_packets {

namespace {

void subscribe(wevi_fuzz::SessionUnderFuzz& s) {
  s.send_request(wevi_proto::WrpRpcRequest(wevi_proto::request::SubscribeStream{"display-0", 30, {}}), 5);
}

wevi_fuzz::KeptSession& kept(int mode) {
  // Never destroyed, as a host's runtime outlives its sessions.
  static std::array<wevi_fuzz::KeptSession*, 4> sessions{};
  static constexpr std::array<wevi_fuzz::KeptSession::Setup, 4> setups = {
      [](wevi_fuzz::SessionUnderFuzz& s) {
        s.key_exchange();
        s.hello();
      },
      [](wevi_fuzz::SessionUnderFuzz& s) {
        s.key_exchange();
        s.hello();
        subscribe(s);
      },
      [](wevi_fuzz::SessionUnderFuzz& s) {
        s.key_exchange();
        s.hello();
        s.open_live_services();
      },
      [](wevi_fuzz::SessionUnderFuzz& s) {
        s.key_exchange();
        s.hello();
        s.open_live_services();
        subscribe(s);
      },
  };
  auto& k = sessions[static_cast<std::size_t>(mode)];
  if (!k) k = new wevi_fuzz::KeptSession(mode, (mode & 2) != 0, setups[static_cast<std::size_t>(mode)]);
  return *k;
}

}  // namespace

WEVI_FUZZ_INITIALIZE(fuzz_server_packets)(int* argc, char*** argv) {
  return wevi_fuzz::keeps_state_across_inputs(argc, argv);
}

WEVI_FUZZ_TARGET(fuzz_server_packets)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  auto& k = kept(data[0] & 3);
  auto& s = k.begin({data, size});
  while (rest.size() >= 2) {
    const std::size_t len = std::min<std::size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
    s.seal_and_feed(wevi_zivara::e2ee::kRecordKindPacket, rest.subspan(2, len));
    rest = rest.subspan(2 + len);
  }
  k.end();
  return 0;
}

}  // namespace fuzz_server_packets
