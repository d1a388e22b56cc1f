// The session loop fed with arbitrary bytes after the upgrade, over an
// in-memory stream: never crashes, never hangs, and ends once its stream
// ends.
//
// The backend holds a small picture and a file to download.
// Input: one mode byte, then the rest, given to the session kept for the mode
// (see support/server_harness.hpp; the mode is its slot).
//   mode % 4 == 0: the rest as raw stream bytes (frames or not), before any
//                  key exchange;
//   mode % 4 == 1: after a real key exchange, the rest cut into records
//                  (a length byte L, a kind byte K, L bytes), sealed and framed.
//                  K = 0: an unknown kind; 1: a JSON record, its bytes made
//                  UTF-8 (any byte from 0x80 made '?') unless they are; 2: a
//                  packet record; above 2, odd: a JSON record as it is, even:
//                  a packet record. An unknown kind or text that is not UTF-8
//                  ends the session, so one value each for them keeps most
//                  inputs from ending the session they share;
//   mode % 4 == 2: as 1, after a hello with the right PIN binding;
//   mode % 4 == 3: as 2, with terminals on, after opening a terminal (term 1,
//                  a real /bin/sh), loopback tunnel "fz" and TCP tunnel
//                  stream 1, both to an echo service on 127.0.0.1.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "proto/unicode/utf8.hpp"

#include "support/fuzz_target.hpp"
#include "support/server_harness.hpp"

namespace fuzz_server_session {

namespace {

wevi_fuzz::KeptSession& kept(int mode) {
  // Never destroyed, as a host's runtime outlives its sessions.
  static std::array<wevi_fuzz::KeptSession*, 4> sessions{};
  static constexpr std::array<wevi_fuzz::KeptSession::Setup, 4> setups = {
      [](wevi_fuzz::SessionUnderFuzz&) {},
      [](wevi_fuzz::SessionUnderFuzz& s) { s.key_exchange(); },
      [](wevi_fuzz::SessionUnderFuzz& s) {
        s.key_exchange();
        s.hello();
      },
      [](wevi_fuzz::SessionUnderFuzz& s) {
        s.key_exchange();
        s.hello();
        s.open_live_services();
      },
  };
  auto& k = sessions[static_cast<std::size_t>(mode)];
  if (!k) k = new wevi_fuzz::KeptSession(mode, mode == 3, setups[static_cast<std::size_t>(mode)]);
  return *k;
}

}  // namespace

WEVI_FUZZ_INITIALIZE(fuzz_server_session)(int* argc, char*** argv) {
  return wevi_fuzz::keeps_state_across_inputs(argc, argv);
}

WEVI_FUZZ_TARGET(fuzz_server_session)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 4;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  auto& k = kept(mode);
  auto& s = k.begin({data, size});
  if (mode == 0) {
    s.feed(rest);
  } else {
    std::vector<std::uint8_t> text;
    while (rest.size() >= 2) {
      const std::size_t len = std::min<std::size_t>(rest[0], rest.size() - 2);
      auto body = rest.subspan(2, len);
      if (rest[1] == 1) {
        text.assign(body.begin(), body.end());
        if (!wevi_proto::unicode::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), len)))
          std::ranges::replace_if(text, [](std::uint8_t b) { return b >= 0x80; }, std::uint8_t{'?'});
        body = text;
      }
      const std::uint8_t kind = rest[1] <= 2 ? rest[1] : static_cast<std::uint8_t>(rest[1] & 1 ? 1 : 2);
      s.seal_and_feed(kind, body);
      rest = rest.subspan(2 + len);
    }
  }
  k.end();
  return 0;
}

}  // namespace fuzz_server_session
