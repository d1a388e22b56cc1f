// A driver fed arbitrary inbound segments, writes, reads, ticks and a
// release: never crashes, next expected only grows, the read buffer stays
// within 4 MiB, the window within 64 and the store within 96.
//
// Input: records [op, ...]. op % 6: 0 data (seq offset u8, length u8 x 9),
// 1 ack (ack offset u8, SACK u32), 2 fin (seq offset u8), 3 write (length
// u8 x 1,080), 4 read (length u8 x 16,384) and tick (u8 ms), 5 release.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/fuzz_target.hpp"
#include "zivara/udp_stream/driver.hpp"

namespace fuzz_udp_stream_driver {

namespace us = wevi_zivara::udp_stream;
namespace rt = wevi_zivara::rt;
using asio::ip::udp;

WEVI_FUZZ_TARGET(fuzz_udp_stream_driver)(const std::uint8_t* data, std::size_t size) {
  rt::ManualClock clock;
  auto rec = us::StreamIoShared::create();
  const udp::endpoint from(asio::ip::make_address("127.0.0.1"), 9);
  auto peer = std::make_shared<rt::Guarded<udp::endpoint>>("peer", from);
  std::size_t sent = 0;
  us::StreamDriverCore core(5, us::kDirHost, false, peer, rec, [&](us::ByteView d) { sent += d.size(); }, clock.now());
  std::size_t i = 0;
  auto byte = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  while (i < size && !core.ended()) {
    const std::uint32_t before = core.next_expected();
    switch (byte() % 6) {
      case 0: {
        const std::uint32_t seq = core.next_expected() + byte() - 16;
        const std::size_t len = 1 + std::size_t(byte()) * 9;
        core.on_event(from, us::DataEvent{seq, core.next_send() - byte() % 8, 0, us::Bytes(len, 0x61)}, clock.now());
        break;
      }
      case 1: {
        std::uint32_t sack = 0;
        for (int k = 0; k < 4; ++k) sack = sack << 8 | byte();
        core.on_event(from, us::AckEvent{core.next_send() - byte() % 80, sack}, clock.now());
        break;
      }
      case 2:
        core.on_event(from, us::FinEvent{core.next_expected() + byte() % 8}, clock.now());
        break;
      case 3: {
        const std::size_t len = std::size_t(byte()) * 1080;
        (void)rec->with([&](us::StreamIoShared& s) {
          if (s.write_q.size() < us::kWriteQueueLimit) s.write_q.append(us::Bytes(len, 0x62));
        });
        break;
      }
      case 4: {
        us::Bytes sink(std::size_t(byte()) * 16384);
        (void)rec->with([&](us::StreamIoShared& s) { s.read_buf.take(sink); });
        clock.advance(std::chrono::milliseconds(byte()));
        core.on_tick(clock.now());
        break;
      }
      default:
        (void)rec->with([](us::StreamIoShared& s) { s.write_finished = s.closed = true; });
    }
    core.pump(clock.now());
    if (us::seq_before(core.next_expected(), before)) std::abort();
    if (core.in_flight() > us::kMaxInFlight || core.out_of_order() > us::kMaxOutOfOrder) std::abort();
    if (rec->with([](us::StreamIoShared& s) { return s.read_buf.size(); }).value() > us::kReadBufferLimit) std::abort();
  }
  return 0;
}

}  // namespace fuzz_udp_stream_driver
