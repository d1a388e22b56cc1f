// The controller's reassembler under arbitrary records: never more than 16
// partial frames, and in the genuine mode every completed frame equals the
// frame whose fragments and parity were fed in (in any order, with drops
// and duplicates).
//
// Input: one mode byte, then
//   mode even: records [type, length, payload..., time step in ms] of any content;
//   mode odd:  frames [length/32, group] cut by the host's code, then steps
//              [frame, which record, time step]: the record (a data fragment,
//              a parity record, or the data fragment again as a retransmission)
//              is fed; frame contents carry their id in the first 4 bytes.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "support/fuzz_target.hpp"
#include "zivara/udp_fast/reassembler.hpp"
#include "zivara/udp_fast/video_fec.hpp"

namespace fuzz_udp_reassembly {

namespace uf = wevi_zivara::udp_fast;
using std::chrono::milliseconds;

namespace {

struct Cut {
  uf::Bytes frame;
  std::vector<std::pair<std::uint8_t, uf::Bytes>> records;  // type, payload
};

void check_bounds(const uf::UdpVideoReassembler& r) {
  if (r.partial_frames().size() > uf::UdpVideoReassembler::kMaxPartialFrames) std::abort();
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_udp_reassembly)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  uf::UdpVideoReassembler r;
  uf::MonoTime now{};
  std::size_t i = 1;
  if ((data[0] & 1) == 0) {
    while (i + 2 <= size) {
      const std::uint8_t type = data[i];
      const std::size_t len = std::min<std::size_t>(data[i + 1] * 8, size - i - 2);
      uf::ByteView p(data + i + 2, len);
      i += 2 + len;
      const std::uint8_t step = i < size ? data[i++] : 0;
      now += milliseconds(step);
      auto res = r.push_datagram(type, p, now);
      check_bounds(r);
      if (res.frame && res.frame->empty()) std::abort();
      (void)r.poll_tail_loss_nacks(now, step);
    }
    return 0;
  }
  static auto cipher = *uf::WrpUdpCipher::create(uf::Key32{});
  static auto opener = *uf::WrpUdpCipher::create(uf::Key32{});
  std::vector<Cut> frames;
  const std::size_t nframes = std::min<std::size_t>(data[0] >> 1, 20) + 1;
  for (std::size_t f = 0; f < nframes && i + 2 <= size; ++f, i += 2) {
    Cut c;
    c.frame.resize(4 + std::size_t{data[i]} * 32 + data[i + 1]);  // up to 8 fragments
    for (std::size_t b = 0; b < c.frame.size(); ++b) c.frame[b] = static_cast<std::uint8_t>(b * 31 + f);
    uf::put_u32(c.frame.data(), static_cast<std::uint32_t>(f + 1));
    auto sealed = uf::fragment_and_seal_video_frame_with_fec(*cipher, static_cast<std::uint32_t>(f + 1), c.frame,
                                                             data[i + 1] % 10);
    if (!sealed) std::abort();
    for (std::size_t k = 0; k < sealed->size(); ++k) {
      uf::Bytes d((*sealed)[k].begin(), (*sealed)[k].end());
      auto o = opener->open_datagram_in_place_detailed(1, d);
      if (!o) std::abort();
      c.records.emplace_back(o->type, uf::Bytes(o->plaintext.begin(), o->plaintext.end()));
    }
    frames.push_back(std::move(c));
  }
  if (frames.empty()) return 0;
  for (; i + 3 <= size; i += 3) {
    Cut& c = frames[data[i] % frames.size()];
    const std::size_t which = data[i + 1] % (c.records.size() + 1);
    now += milliseconds(data[i + 2] % 64);
    // The extra choice is a data fragment sent again as a retransmission.
    const bool rtx = which == c.records.size();
    const auto& [type, payload] = c.records[rtx ? data[i + 1] % c.records.size() : which];
    if (rtx && type != uf::kTypeVideoData) continue;
    auto res = r.push_datagram(rtx ? uf::kTypeVideoRtx : type, payload, now);
    check_bounds(r);
    if (res.frame) {
      if (res.frame->size() < 4) std::abort();
      const std::uint32_t id = uf::get_u32(res.frame->data());
      if (id == 0 || id > frames.size() || *res.frame != frames[id - 1].frame) std::abort();
    }
  }
  return 0;
}

}  // namespace fuzz_udp_reassembly
