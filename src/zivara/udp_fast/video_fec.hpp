#pragma once
// The host side of video over UDP: a frame cut into fragment records of
// 1,120 bytes, one XOR parity record per group of 2 to 8 fragments, all
// sealed into one buffer (one allocation per frame, not per datagram).
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zivara/udp_fast/datagram.hpp"

namespace wevi_zivara::udp_fast {

// Sealed datagrams back to back in one buffer, in sending order.
class SealedDatagrams {
 public:
  std::size_t size() const { return spans_.size(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    return {storage_.data() + spans_[i].first, spans_[i].second};
  }
  std::uint8_t type_of(std::size_t i) const { return storage_[spans_[i].first + 2]; }
  // Datagrams first .. end - 1 as the bytes they lie in, back to back.
  std::span<const std::uint8_t> run(std::size_t first, std::size_t end) const {
    const std::size_t from = spans_[first].first;
    return {storage_.data() + from, spans_[end - 1].first + spans_[end - 1].second - from};
  }

 private:
  friend std::optional<SealedDatagrams> fragment_and_seal_video_frame_with_fec(WrpUdpCipher&, std::uint32_t, ByteView,
                                                                               std::uint8_t);
  Bytes storage_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // offset, length
};

// All data fragments by index (type 4), then the parity records by group
// (type 7), channel 1. None for an empty frame, more than 1,024 fragments or
// a failed data seal; a failed parity seal only leaves that record out.
std::optional<SealedDatagrams> fragment_and_seal_video_frame_with_fec(WrpUdpCipher& cipher, std::uint32_t frame_id,
                                                                      ByteView frame, std::uint8_t group_size);

// The group size used for a frame of `frame_len` bytes when the profile's
// FEC switch is `fec_enabled`: frames of four fragments or more always get
// parity, large ones groups of at most 4.
std::uint8_t adapt_fec_group_size(std::size_t frame_len, std::uint8_t requested, bool fec_enabled);

// Parity record of fragments first .. first + k - 1 of `frame` into `out`
// (at least 12 + 1,120 bytes); returns the record's length.
std::size_t write_parity_record(std::uint8_t* out, std::uint32_t frame_id, ByteView frame, std::size_t first,
                                std::size_t k);

}  // namespace wevi_zivara::udp_fast
