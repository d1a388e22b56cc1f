// Opening sealed records from arbitrary bytes: never crashes, and whatever opens is
// authentic (re-sealing the returned plaintext reproduces the input byte for byte), so no
// plaintext ever comes out of a record with a bad tag. Opening in place agrees with it.
//
// Input: one mode byte, then
//   mode even: a record, opened by a cipher that expects the record's own sequence number
//              (so the fuzzer reaches the tag check) or 0 when bit 1 is set;
//   mode odd:  a length byte L, L payload bytes sealed as a genuine record, then a mask
//              XORed over the record; the record must open exactly when the mask is all zero.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/fuzz_target.hpp"
#include "zivara/e2ee/half_cipher.hpp"

namespace fuzz_e2ee_open {

using namespace wevi_zivara::e2ee;

namespace {

constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

WrpE2eeHalfCipher cipher_at(std::uint64_t sequence) {
  auto c = WrpE2eeHalfCipher::from_raw_key(kKey);
  if (!c) std::abort();
  c->set_sequence(sequence);
  return std::move(*c);
}

std::uint64_t sequence_of(ByteView record) {
  std::uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s |= static_cast<std::uint64_t>(record[1 + i]) << (8 * i);
  return s;
}

// Opening in place agrees with opening into a new buffer: the same verdict, error text,
// kind and plaintext, the plaintext inside the record itself.
void check_in_place_agrees(ByteView record, std::uint64_t expected, const Result<OpenedRecord>& opened) {
  WrpE2eeHalfCipher opener = cipher_at(expected);
  Bytes copy(record.begin(), record.end());
  auto viewed = opener.open_in_place(copy);
  if (viewed.has_value() != opened.has_value()) std::abort();
  if (!viewed) {
    if (viewed.error() != opened.error() || opener.sequence() != expected) std::abort();
    return;
  }
  if (viewed->kind != opened->kind || viewed->plaintext.data() != copy.data() + kRecordHeaderSize ||
      !std::equal(viewed->plaintext.begin(), viewed->plaintext.end(), opened->plaintext.begin(),
                  opened->plaintext.end()))
    std::abort();
}

void check_open(ByteView record, std::uint64_t expected) {
  WrpE2eeHalfCipher opener = cipher_at(expected);
  auto opened = opener.open(record);
  check_in_place_agrees(record, expected, opened);
  if (!opened) {
    if (opener.sequence() != expected) std::abort();
    return;
  }
  if (opener.sequence() != expected + 1) std::abort();
  WrpE2eeHalfCipher sealer = cipher_at(expected);
  auto again = sealer.seal(opened->kind, opened->plaintext);
  if (!again || again->size() != record.size() || std::memcmp(again->data(), record.data(), record.size()) != 0) {
    std::abort();
  }
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_e2ee_open)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ByteView rest(data + 1, size - 1);
  if ((mode & 1) == 0) {
    const bool own_sequence = (mode & 2) == 0 && rest.size() >= 9;
    check_open(rest, own_sequence ? sequence_of(rest) : 0);
    return 0;
  }
  if (rest.empty()) return 0;
  const std::size_t len = std::min<std::size_t>(rest[0], rest.size() - 1);
  const ByteView payload = rest.subspan(1, len);
  const ByteView mask = rest.subspan(1 + len);
  WrpE2eeHalfCipher sealer = cipher_at(mode >> 1);
  auto record = sealer.seal(static_cast<std::uint8_t>(mode >> 4), payload);
  if (!record) std::abort();
  bool changed = false;
  for (std::size_t i = 0; i < mask.size() && i < record->size(); ++i) {
    (*record)[i] ^= mask[i];
    changed |= mask[i] != 0;
  }
  WrpE2eeHalfCipher opener = cipher_at(mode >> 1);
  auto opened = opener.open(*record);
  if (opened.has_value() == changed) std::abort();
  if (opened && (opened->plaintext.size() != payload.size() ||
                 (!payload.empty() && std::memcmp(opened->plaintext.data(), payload.data(), payload.size()) != 0))) {
    std::abort();
  }
  return 0;
}

}  // namespace fuzz_e2ee_open
