// The segment parser on arbitrary datagrams: never crashes, accepts only
// the stated lengths, and a parsed DATA segment encodes back to the same
// bytes.
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "support/fuzz_target.hpp"
#include "zivara/udp_stream/segment.hpp"

namespace fuzz_udp_stream_segment {

namespace us = wevi_zivara::udp_stream;

WEVI_FUZZ_TARGET(fuzz_udp_stream_segment)(const std::uint8_t* data, std::size_t size) {
  const us::ByteView d(data, size);
  const auto ev = us::parse_inbound_segment(d);
  if (!ev) return 0;
  if (size < us::kMinDatagram) std::abort();
  if (const auto* x = std::get_if<us::DataEvent>(&*ev)) {
    if (d[2] != us::kTypeData || size <= us::kHeaderLen || size > us::kMaxDataLen) std::abort();
    const auto again = us::encode_data_packet(d[3], us::segment_stream_id(d), x->seq, x->ack, x->sack, x->payload);
    if (again.size() != size || !std::equal(again.begin() + 2, again.end(), d.begin() + 2)) std::abort();
  } else if (std::holds_alternative<us::AckEvent>(*ev)) {
    if (d[2] != us::kTypeAck || size < us::kHeaderLen) std::abort();
  } else if (d[2] != us::kTypeFin) {
    std::abort();
  }
  return 0;
}

}  // namespace fuzz_udp_stream_segment
