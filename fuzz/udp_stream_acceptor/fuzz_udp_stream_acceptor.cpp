// The host acceptor on arbitrary datagrams from a few sources: never
// crashes, never holds more than 64 streams or more than 8 from one
// address, and never delivers more streams than it holds.
//
// Input: datagrams [source, length, bytes...]; bit 7 of the source byte set
// replaces the SYN's cookie with the right one for that source, so streams
// really open. Answers go to the discard port of loopback addresses.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <asio/io_context.hpp>

#include "support/fuzz_target.hpp"
#include "zivara/udp_stream/acceptor.hpp"

namespace fuzz_udp_stream_acceptor {

namespace us = wevi_zivara::udp_stream;
using asio::ip::udp;

WEVI_FUZZ_TARGET(fuzz_udp_stream_acceptor)(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;  // never run: drivers stay parked and are dropped with it
  auto sock = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto made = us::HostUdpStreamAcceptor::create(io.get_executor());
  if (!made) std::abort();
  auto& acc = made->first;
  std::size_t i = 0;
  while (i + 2 <= size) {
    const std::uint8_t src = data[i];
    const std::size_t len = std::min<std::size_t>(data[i + 1], size - i - 2);
    us::Bytes d(data + i + 2, data + i + 2 + len);
    i += 2 + len;
    const std::string ip = "127.0.0." + std::to_string(1 + (src & 3));
    const udp::endpoint from(asio::ip::make_address(ip), static_cast<std::uint16_t>(9 + ((src >> 2) & 7)));
    if ((src & 0x80) && d.size() >= us::kSynLen && d[2] == us::kTypeSyn) {
      d[12] = us::kCookieLen;
      const auto c = acc->compute_syn_cookie(us::segment_stream_id(d), from);
      std::memcpy(d.data() + 16, c.data(), c.size());
    }
    acc->handle_datagram(d, from, sock);
    if (acc->live_streams() > us::kMaxLiveStreams) std::abort();
  }
  // Four source addresses, at most 8 streams each.
  if (acc->live_streams() > 4 * us::kMaxStreamsPerAddress) std::abort();
  std::size_t delivered = 0;
  while (made->second.try_pop()) ++delivered;
  if (delivered > acc->live_streams()) std::abort();
  return 0;
}

}  // namespace fuzz_udp_stream_acceptor
