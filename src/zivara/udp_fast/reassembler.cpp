#include "zivara/udp_fast/reassembler.hpp"

#include <algorithm>
#include <chrono>

namespace wevi_zivara::udp_fast {

namespace {

using std::chrono::milliseconds;

bool at_least(MonoTime now, MonoTime then, milliseconds d) { return now - then >= d; }

}  // namespace

PartialUdpFrame::PartialUdpFrame(std::uint16_t n, MonoTime now)
    : count(n), fragments(n), nack_count(n, 0), last_nack(n), first_seen(now), last_update(now) {}

bool PartialUdpFrame::try_apply_parity(const FecParityRecord& rec) {
  if (rec.k <= 1 || std::size_t{rec.first} + rec.k > count) return false;
  std::optional<std::size_t> missing;
  std::uint16_t len = rec.len_xor;
  for (std::size_t i = rec.first; i < std::size_t{rec.first} + rec.k; ++i) {
    if (has(i)) {
      len ^= static_cast<std::uint16_t>(fragments[i].size());
    } else {
      if (missing) return false;
      missing = i;
    }
  }
  if (!missing || len < 1 || len > kFragmentBytes || len > rec.parity.size()) return false;
  Bytes out(rec.parity.begin(), rec.parity.end());
  for (std::size_t i = rec.first; i < std::size_t{rec.first} + rec.k; ++i) {
    if (i == *missing) continue;
    const std::size_t l = std::min(out.size(), fragments[i].size());
    for (std::size_t b = 0; b < l; ++b) out[b] ^= fragments[i][b];
  }
  out.resize(len);
  fragments[*missing] = std::move(out);
  ++received;
  rebuilt_by_parity = true;
  return true;
}

std::vector<std::uint16_t> PartialUdpFrame::collect_unrecoverable_gap_nacks(std::size_t limit, MonoTime now) {
  std::vector<std::uint16_t> out;
  const std::size_t end = std::min<std::size_t>(count, limit);
  for (std::size_t j = 0; j < end && out.size() < 6; ++j) {
    if (has(j) || nack_count[j] != 0) continue;
    nack_count[j] = 1;
    last_nack[j] = now;
    out.push_back(static_cast<std::uint16_t>(j));
  }
  return out;
}

void UdpVideoReassembler::reset() {
  partial_.clear();
  base_ = 0;
  mask_ = 0;
  started_ = false;
  last_activity_.reset();
}

void UdpVideoReassembler::apply_reset_rule(std::uint32_t f, MonoTime now) {
  if (f == 0 || base_ < 17 || f >= base_) return;
  if (f <= 32 || (base_ - f > 64 && (!last_activity_ || at_least(now, *last_activity_, milliseconds(750))))) reset();
}

bool UdpVideoReassembler::is_finished(std::uint32_t f) const {
  if (base_ != 0 && f <= base_) return true;
  if (f > base_) {
    const std::uint32_t d = f - base_ - 1;
    if (d < 64 && ((mask_ >> d) & 1U)) return true;
  }
  return false;
}

ReassemblyResult UdpVideoReassembler::push_datagram(std::uint8_t type, ByteView payload, MonoTime now) {
  switch (type) {
    case kTypeVideoData:
      return push_data_fragment(payload, false, now);
    case kTypeVideoRtx:
      return push_data_fragment(payload, true, now);
    case kTypeParity:
      return push_parity(payload, now);
    default:
      return {};
  }
}

PartialUdpFrame* UdpVideoReassembler::find_or_make(std::uint32_t f, std::uint16_t count, MonoTime now, bool& mismatch) {
  auto it = partial_.find(f);
  if (it == partial_.end()) it = partial_.emplace(f, PartialUdpFrame(count, now)).first;
  if (it->second.count != count) {
    partial_.erase(it);
    mismatch = true;
    return nullptr;
  }
  it->second.last_update = now;
  return &it->second;
}

ReassemblyResult UdpVideoReassembler::push_data_fragment(ByteView p, bool rtx, MonoTime now) {
  if (p.size() <= kFragmentRecordHeader) return {};
  const std::uint32_t f = get_u32(p.data());
  const std::uint16_t i = get_u16(p.data() + 4);
  const std::uint16_t count = get_u16(p.data() + 6);
  const std::size_t len = p.size() - kFragmentRecordHeader;
  if (count < 1 || count > kMaxFragments || i >= count || len > (count == 1 ? 2048 : kFragmentBytes)) return {};
  if (!rtx) apply_reset_rule(f, now);
  if (is_finished(f)) return {};
  last_activity_ = now;
  const ByteView bytes = p.subspan(kFragmentRecordHeader);

  ReassemblyResult r;
  if (count == 1) {
    if (!rtx) collect_older_frame_nacks(f, now, r.nacks);
    r.frame_dropped = finish_frame(f, now);
    r.frame.emplace(bytes.begin(), bytes.end());
    r.retransmission_used = rtx;
    return r;
  }
  r.frame_dropped = evict_stale(f, now);
  if (!rtx) collect_older_frame_nacks(f, now, r.nacks);
  bool mismatch = false;
  PartialUdpFrame* pf = find_or_make(f, count, now, mismatch);
  if (!pf) {
    r.frame_dropped = true;
    return r;
  }
  if (!pf->has(i)) {
    pf->fragments[i].assign(bytes.begin(), bytes.end());
    ++pf->received;
    pf->highest_index = std::max(pf->highest_index, i);
    if (rtx) pf->retransmission_received = true;
    if (!pf->parity_records.empty() && pf->received < pf->count) {
      for (const auto& rec : pf->parity_records) pf->try_apply_parity(rec);
    }
  }
  if (!rtx && i >= 2 && pf->received < pf->count) {
    auto gaps = pf->collect_unrecoverable_gap_nacks(i - 1, now);
    if (!gaps.empty()) r.nacks.push_back({f, std::move(gaps)});
  }
  return finalize_if_complete(f, r.frame_dropped, std::move(r.nacks), now);
}

ReassemblyResult UdpVideoReassembler::push_parity(ByteView p, MonoTime now) {
  if (p.size() < kParityRecordHeader + 1) return {};
  FecParityRecord rec;
  const std::uint32_t f = get_u32(p.data());
  rec.first = get_u16(p.data() + 4);
  const std::uint16_t count = get_u16(p.data() + 6);
  rec.k = p[8];
  rec.len_xor = get_u16(p.data() + 10);
  const std::uint32_t end = std::min<std::uint32_t>(std::uint32_t{rec.first} + rec.k, 65535);
  if (rec.k < 2 || rec.k > 8 || count < 2 || count > kMaxFragments || end > count ||
      p.size() - kParityRecordHeader > kFragmentBytes) {
    return {};
  }
  apply_reset_rule(f, now);
  if (is_finished(f)) return {};
  last_activity_ = now;
  ReassemblyResult r;
  r.frame_dropped = evict_stale(f, now);
  bool mismatch = false;
  PartialUdpFrame* pf = find_or_make(f, count, now, mismatch);
  if (!pf) {
    r.frame_dropped = true;
    return r;
  }
  rec.parity.assign(p.begin() + kParityRecordHeader, p.end());
  if (!pf->try_apply_parity(rec)) {
    if (pf->parity_records.size() <= 127) pf->parity_records.push_back(rec);
    auto gaps = pf->collect_unrecoverable_gap_nacks(end, now);
    if (!gaps.empty()) r.nacks.push_back({f, std::move(gaps)});
  }
  return finalize_if_complete(f, r.frame_dropped, std::move(r.nacks), now);
}

ReassemblyResult UdpVideoReassembler::finalize_if_complete(std::uint32_t f, bool dropped, std::vector<NackEntry> nacks,
                                                           MonoTime now) {
  ReassemblyResult r;
  r.nacks = std::move(nacks);
  r.frame_dropped = dropped;
  auto it = partial_.find(f);
  if (it == partial_.end() || it->second.received < it->second.count) return r;
  PartialUdpFrame pf = std::move(it->second);
  partial_.erase(it);
  std::size_t total = 0;
  for (const auto& frag : pf.fragments) total += frag.size();
  Bytes frame;
  frame.reserve(total);
  for (const auto& frag : pf.fragments) frame.insert(frame.end(), frag.begin(), frag.end());
  if (finish_frame(f, now)) r.frame_dropped = true;
  r.frame = std::move(frame);
  r.rebuilt_by_parity = pf.rebuilt_by_parity;
  r.retransmission_used = pf.retransmission_received;
  return r;
}

bool UdpVideoReassembler::finish_frame(std::uint32_t f, MonoTime now) {
  bool dropped = false;
  for (auto it = partial_.begin(); it != partial_.end();) {
    const bool older = it->first < f;
    if ((older && at_least(now, it->second.first_seen, milliseconds(220))) ||
        (!older && at_least(now, it->second.first_seen, milliseconds(650)))) {
      dropped |= older;
      it = partial_.erase(it);
    } else {
      ++it;
    }
  }
  started_ = true;
  std::uint32_t g = f;
  if (auto lower = partial_.begin(); lower != partial_.end() && lower->first < f)
    g = lower->first == 0 ? 0 : lower->first - 1;
  if (f > base_) {
    const std::uint32_t d = f - base_ - 1;
    if (d < 64) {
      mask_ |= std::uint64_t{1} << d;
    } else {
      base_ = f >= 64 ? f - 64 : 0;
      mask_ = std::uint64_t{1} << 63;
    }
  }
  if (g > base_) {
    const std::uint32_t shift = g - base_;
    mask_ = shift >= 64 ? 0 : mask_ >> shift;
    base_ = g;
  }
  while ((mask_ & 1U) && !partial_.contains(base_ + 1)) {
    ++base_;
    mask_ >>= 1;
  }
  return dropped;
}

bool UdpVideoReassembler::evict_stale(std::uint32_t f, MonoTime now) {
  bool removed = false;
  for (auto it = partial_.begin(); it != partial_.end();) {
    const std::uint32_t e = it->first;
    const std::uint32_t dist = e > f ? 0 : f - e;
    const std::uint32_t limit = it->second.count >= 16 ? 48 : 32;
    if (at_least(now, it->second.first_seen, milliseconds(650)) || dist >= limit) {
      it = partial_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  while (partial_.size() > kMaxPartialFrames - 1 && !partial_.contains(f)) {
    partial_.erase(partial_.begin());
    removed = true;
  }
  return removed;
}

void UdpVideoReassembler::collect_older_frame_nacks(std::uint32_t f, MonoTime now, std::vector<NackEntry>& out) {
  for (std::uint32_t d = 1; d <= 3 && d <= f; ++d) {
    auto it = partial_.find(f - d);
    if (it == partial_.end()) continue;
    PartialUdpFrame& pf = it->second;
    if (at_least(now, pf.first_seen, milliseconds(380)) || pf.absent() > 24) continue;
    auto gaps = pf.collect_unrecoverable_gap_nacks(pf.count, now);
    if (!gaps.empty()) out.push_back({f - d, std::move(gaps)});
  }
}

std::vector<NackEntry> UdpVideoReassembler::poll_tail_loss_nacks(MonoTime now, std::uint32_t rtt_ms) {
  const std::uint32_t r = rtt_ms == 0 ? 28 : rtt_ms;
  const milliseconds tail_wait(std::clamp<std::uint32_t>(r / 2, 10, 24));
  const milliseconds rerequest(std::clamp<std::uint32_t>(r, 30, 85));
  std::vector<NackEntry> out;
  for (auto& [id, pf] : partial_) {
    if (at_least(now, pf.first_seen, milliseconds(360)) || pf.absent() > 24 || now - pf.last_update < tail_wait) {
      continue;
    }
    NackEntry e{id, {}};
    for (std::size_t j = 0; j < pf.count && e.indices.size() < kMaxNackIndices; ++j) {
      if (pf.has(j)) continue;
      const std::uint8_t n = pf.nack_count[j];
      const bool ask = n == 0 || (n == 1 && pf.last_nack[j] && at_least(now, *pf.last_nack[j], rerequest));
      if (!ask) continue;
      if (pf.nack_count[j] < 255) ++pf.nack_count[j];
      pf.last_nack[j] = now;
      e.indices.push_back(static_cast<std::uint16_t>(j));
    }
    if (!e.indices.empty()) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace wevi_zivara::udp_fast
