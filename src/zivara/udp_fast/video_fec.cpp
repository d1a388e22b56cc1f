#include "zivara/udp_fast/video_fec.hpp"

#include <algorithm>
#include <cstring>

namespace wevi_zivara::udp_fast {

std::uint8_t adapt_fec_group_size(std::size_t len, std::uint8_t r, bool fec_enabled) {
  if (!fec_enabled || len < 4 * kFragmentBytes) return r;
  if (len < 28 * kFragmentBytes) return r >= 2 ? r : 8;  // 4,480 .. 31,359
  return (r >= 2 && r <= 4) ? r : 4;
}

std::size_t write_parity_record(std::uint8_t* out, std::uint32_t frame_id, ByteView frame, std::size_t first,
                                std::size_t k) {
  const std::size_t count = fragment_count_of(frame.size());
  std::size_t longest = 0;
  std::uint16_t len_xor = 0;
  for (std::size_t i = first; i < first + k; ++i) {
    const std::size_t l = fragment_length(frame.size(), i);
    longest = std::max(longest, l);
    len_xor ^= static_cast<std::uint16_t>(l);
  }
  put_u32(out, frame_id);
  put_u16(out + 4, static_cast<std::uint16_t>(first));
  put_u16(out + 6, static_cast<std::uint16_t>(count));
  out[8] = static_cast<std::uint8_t>(k);
  out[9] = 0;
  put_u16(out + 10, len_xor);
  std::uint8_t* parity = out + kParityRecordHeader;
  std::memset(parity, 0, longest);
  for (std::size_t i = first; i < first + k; ++i) {
    const std::uint8_t* src = frame.data() + fragment_offset(i);
    const std::size_t l = fragment_length(frame.size(), i);
    for (std::size_t b = 0; b < l; ++b) parity[b] ^= src[b];
  }
  return kParityRecordHeader + longest;
}

std::optional<SealedDatagrams> fragment_and_seal_video_frame_with_fec(WrpUdpCipher& cipher, std::uint32_t frame_id,
                                                                      ByteView frame, std::uint8_t group_size) {
  const std::size_t n = fragment_count_of(frame.size());
  if (frame.empty() || n > kMaxFragments) return std::nullopt;
  const bool parity = n >= 2 && group_size >= 2;
  const std::size_t k = std::min<std::size_t>(group_size, 8);
  const std::size_t groups = parity ? (n + k - 1) / k : 0;

  SealedDatagrams out;
  // Upper bound: every datagram at its largest.
  out.storage_.resize(n * (kSealOverhead + kFragmentRecordHeader + kFragmentBytes) +
                      groups * (kSealOverhead + kParityRecordHeader + kFragmentBytes));
  out.spans_.reserve(n + groups);
  std::array<std::uint8_t, kParityRecordHeader + kFragmentBytes> record;
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t l = fragment_length(frame.size(), i);
    write_fragment_record(record.data(), frame_id, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(n),
                          frame.subspan(fragment_offset(i), l));
    auto sealed = cipher.seal_into(kTypeVideoData, kChannelHost, ByteView(record.data(), kFragmentRecordHeader + l),
                                   std::span(out.storage_).subspan(at));
    if (!sealed) return std::nullopt;
    out.spans_.emplace_back(at, *sealed);
    at += *sealed;
  }
  for (std::size_t s = 0; s < groups * k; s += k) {
    const std::size_t size = std::min(s + k, n) - s;
    if (size < 2) continue;
    const std::size_t len = write_parity_record(record.data(), frame_id, frame, s, size);
    auto sealed =
        cipher.seal_into(kTypeParity, kChannelHost, ByteView(record.data(), len), std::span(out.storage_).subspan(at));
    if (!sealed) continue;
    out.spans_.emplace_back(at, *sealed);
    at += *sealed;
  }
  return out;
}

}  // namespace wevi_zivara::udp_fast
