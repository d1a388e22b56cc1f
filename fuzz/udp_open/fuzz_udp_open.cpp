// Opening fast-path datagrams from arbitrary bytes: never crashes, and what
// opens is authentic (sealing the plaintext again with the same type,
// channel and counter reproduces the datagram).
//
// Input: one mode byte, then
//   mode even: a datagram, opened with channel (mode >> 1) & 1;
//   mode odd:  a length byte L, L payload bytes sealed as a genuine datagram
//              (type mode >> 2), then a mask XORed over it; it must open
//              exactly when the mask changes nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/fuzz_target.hpp"
#include "zivara/udp_fast/datagram.hpp"

namespace fuzz_udp_open {

namespace uf = wevi_zivara::udp_fast;

namespace {

const uf::Key32 kKey = {9, 8, 7, 6,  5,  4,  3,  2,  1,  0,  1,  2,  3,  4,  5,  6,
                        7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

std::shared_ptr<uf::WrpUdpCipher> make() {
  auto c = uf::WrpUdpCipher::create(kKey);
  if (!c) std::abort();
  return *c;
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_udp_open)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  uf::Bytes rest(data + 1, data + size);
  if ((mode & 1) == 0) {
    const std::uint8_t channel = (mode >> 1) & 1;
    const uf::Bytes original = rest;
    auto opener = make();
    auto o = opener->open_datagram_in_place_detailed(channel, rest);
    if (!o) return 0;
    if (original.size() < 36 || original[3] != channel || !o->fresh) std::abort();
    auto sealer = make();
    sealer->set_next_counter_for_test(o->counter);
    auto again = sealer->seal_datagram(o->type, channel, uf::ByteView(o->plaintext.data(), o->plaintext.size()));
    if (!again || *again != original) std::abort();
    return 0;
  }
  if (rest.empty()) return 0;
  const std::size_t len = std::min<std::size_t>(rest[0], rest.size() - 1);
  const uf::ByteView payload(rest.data() + 1, len);
  const uf::ByteView mask(rest.data() + 1 + len, rest.size() - 1 - len);
  auto sealer = make();
  auto d = sealer->seal_datagram(static_cast<std::uint8_t>(mode >> 2), 1, payload);
  if (!d || d->size() != 36 + len) std::abort();
  bool changed = false;
  for (std::size_t i = 0; i < mask.size() && i < d->size(); ++i) {
    (*d)[i] ^= mask[i];
    changed |= mask[i] != 0;
  }
  auto opener = make();
  auto o = opener->open_datagram_in_place_detailed(1, *d);
  if (o.has_value() == changed) std::abort();
  if (o && (o->plaintext.size() != len || (len && std::memcmp(o->plaintext.data(), payload.data(), len) != 0))) {
    std::abort();
  }
  return 0;
}

}  // namespace fuzz_udp_open
