// Decoding NACK payloads from arbitrary bytes: 1 to 8 indices, read from the
// payload as written, and a NACK sealed from them decodes to the same.
#include <cstdint>
#include <cstdlib>

#include "support/fuzz_target.hpp"
#include "zivara/udp_fast/datagram.hpp"

namespace fuzz_udp_nack {

namespace uf = wevi_zivara::udp_fast;

WEVI_FUZZ_TARGET(fuzz_udp_nack)(const std::uint8_t* data, std::size_t size) {
  const uf::ByteView p(data, size);
  auto n = uf::decode_video_nack_payload(p);
  if (!n) return 0;
  if (size < 7 || n->indices.empty() || n->indices.size() > 8 || size < 5 + 2 * n->indices.size()) std::abort();
  if (n->frame_id != uf::get_u32(data)) std::abort();
  for (std::size_t i = 0; i < n->indices.size(); ++i)
    if (n->indices[i] != uf::get_u16(data + 5 + 2 * i)) std::abort();
  auto sealer = *uf::WrpUdpCipher::create(uf::Key32{});
  auto opener = *uf::WrpUdpCipher::create(uf::Key32{});
  auto sealed = uf::seal_client_video_nack(*sealer, n->frame_id, n->indices);
  if (!sealed || sealed->size() != 36 + 5 + 2 * n->indices.size()) std::abort();
  auto o = opener->open_datagram_in_place_detailed(0, *sealed);
  if (!o || o->type != uf::kTypeNack) std::abort();
  auto again = uf::decode_video_nack_payload(uf::ByteView(o->plaintext.data(), o->plaintext.size()));
  if (!again || *again != *n) std::abort();
  return 0;
}

}  // namespace fuzz_udp_nack
