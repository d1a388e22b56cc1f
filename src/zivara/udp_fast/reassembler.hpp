#pragma once
// The controller side of video over UDP: fragments collected per frame, one
// missing fragment per parity group rebuilt by XOR, completed frames handed
// back, and retransmission requests (NACKs) for what is missing. Owned by
// one receive task; no lock. Time comes in as `now` on every call.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "zivara/rt/clock.hpp"
#include "zivara/udp_fast/datagram.hpp"

namespace wevi_zivara::udp_fast {

using rt::MonoTime;

struct NackEntry {
  std::uint32_t frame_id = 0;
  std::vector<std::uint16_t> indices;
  bool operator==(const NackEntry&) const = default;
};

struct ReassemblyResult {
  std::vector<NackEntry> nacks;
  std::optional<Bytes> frame;  // a completed frame, fragments in index order
  bool frame_dropped = false;  // some incomplete frame was given up, or a record did not match
  bool rebuilt_by_parity = false;
  bool retransmission_used = false;
};

struct FecParityRecord {
  std::uint16_t first = 0;
  std::uint8_t k = 0;
  std::uint16_t len_xor = 0;
  Bytes parity;
};

struct PartialUdpFrame {
  std::uint16_t count = 0;
  std::vector<Bytes> fragments;  // empty = absent (a fragment is never empty)
  std::uint16_t received = 0;
  std::uint16_t highest_index = 0;
  std::vector<std::uint8_t> nack_count;
  std::vector<std::optional<MonoTime>> last_nack;
  std::vector<FecParityRecord> parity_records;
  MonoTime first_seen{};
  MonoTime last_update{};
  bool rebuilt_by_parity = false;
  bool retransmission_received = false;

  PartialUdpFrame(std::uint16_t n, MonoTime now);
  bool has(std::size_t i) const { return !fragments[i].empty(); }
  std::size_t absent() const { return count - received; }

  bool try_apply_parity(const FecParityRecord& rec);
  // Absent, never requested fragments below `limit`, at most 6; marks them requested.
  std::vector<std::uint16_t> collect_unrecoverable_gap_nacks(std::size_t limit, MonoTime now);
};

class UdpVideoReassembler {
 public:
  static constexpr std::size_t kMaxPartialFrames = 16;

  // Types 4 and 9 are fragments, 7 parity; other types give an empty result.
  ReassemblyResult push_datagram(std::uint8_t type, ByteView payload, MonoTime now);
  ReassemblyResult push_data_fragment(ByteView record, bool is_rtx, MonoTime now);
  ReassemblyResult finalize_if_complete(std::uint32_t frame_id, bool dropped, std::vector<NackEntry> nacks,
                                        MonoTime now);
  bool evict_stale(std::uint32_t incoming, MonoTime now);
  void collect_older_frame_nacks(std::uint32_t frame_id, MonoTime now, std::vector<NackEntry>& out);
  // `rtt_ms` 0 when unknown.
  std::vector<NackEntry> poll_tail_loss_nacks(MonoTime now, std::uint32_t rtt_ms);

  // Back to the initial state (the controller's video stream changed).
  void reset();

  // Read-only views for diagnostics and tests.
  const std::map<std::uint32_t, PartialUdpFrame>& partial_frames() const { return partial_; }
  std::uint32_t base() const { return base_; }
  std::uint64_t finished_mask() const { return mask_; }

 private:
  ReassemblyResult push_parity(ByteView record, MonoTime now);
  void apply_reset_rule(std::uint32_t f, MonoTime now);
  bool is_finished(std::uint32_t f) const;
  // Completion steps 3 and 4 for frame f: stale removal, then the window.
  bool finish_frame(std::uint32_t f, MonoTime now);
  PartialUdpFrame* find_or_make(std::uint32_t f, std::uint16_t count, MonoTime now, bool& mismatch);

  std::map<std::uint32_t, PartialUdpFrame> partial_;
  std::uint32_t base_ = 0;
  std::uint64_t mask_ = 0;
  bool started_ = false;
  std::optional<MonoTime> last_activity_;
};

}  // namespace wevi_zivara::udp_fast
