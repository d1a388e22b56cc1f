// The session loop fed with arbitrary bytes after the upgrade, over an
// in-memory stream: never crashes, never hangs, and ends once the input ends.
//
// The backend holds a small picture and a file to download.
// Input: one mode byte, then the rest.
//   mode % 4 == 0: the rest as raw stream bytes (frames or not);
//   mode % 4 == 1: a real key exchange first, then the rest cut into records
//                  (a length byte L, a kind byte, L bytes), sealed and framed;
//   mode % 4 == 2: as 1, after a hello with the right PIN binding;
//   mode % 4 == 3: as 2, with terminals on, after opening a terminal (term 1,
//                  a real /bin/sh), loopback tunnel "fz" and TCP tunnel
//                  stream 1, both to an echo service on 127.0.0.1.
#include <cstdint>

#include <asio/io_context.hpp>

#include "support/fuzz_target.hpp"
#include "support/server_harness.hpp"

namespace fuzz_server_session {

WEVI_FUZZ_TARGET(fuzz_server_session)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  auto& io = wevi_fuzz::session_context();
  wevi_fuzz::SessionUnderFuzz s(io, wevi_fuzz::fuzz_backend(), mode == 3);
  if (mode == 0) {
    s.feed(rest);
  } else {
    s.key_exchange();
    if (mode >= 2) s.hello();
    if (mode == 3) s.open_live_services();
    while (rest.size() >= 2) {
      const std::size_t len = std::min<std::size_t>(rest[0], rest.size() - 2);
      s.seal_and_feed(rest[1], rest.subspan(2, len));
      rest = rest.subspan(2 + len);
    }
  }
  s.finish();
  return 0;
}

}  // namespace fuzz_server_session
