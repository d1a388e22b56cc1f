#include "zivara/client/frame_store.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

namespace wevi_zivara::client {
namespace {

using Millis = std::chrono::milliseconds;

struct NalRange {
  std::size_t begin = 0;
  std::size_t end = 0;  // trailing zero bytes trimmed
};

// The NAL units of an Annex B buffer, as ranges (nothing copied).
std::vector<NalRange> split_annex_b(ByteView b) {
  std::vector<NalRange> out;
  const std::size_t n = b.size();
  if (n < 3) return out;
  std::optional<std::size_t> open;
  auto close_at = [&](std::size_t end) {
    if (!open) return;
    std::size_t e = end;
    while (e > *open && b[e - 1] == 0) --e;
    if (e > *open) out.push_back({*open, e});
  };
  std::size_t i = 0;
  while (i + 2 < n) {
    // Every start code begins with a zero byte: skip to the next one rather
    // than test each byte of a slice that may be hundreds of KiB long.
    const void* zero = std::memchr(b.data() + i, 0, n - 2 - i);
    if (!zero) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - b.data());
    std::size_t code = 0;
    if (b[i + 1] == 0) {
      if (b[i + 2] == 1) {
        code = 3;
      } else if (b[i + 2] == 0 && i + 3 < n && b[i + 3] == 1) {
        code = 4;
      }
    }
    if (code == 0) {
      ++i;
      continue;
    }
    close_at(i);
    open = i + code;
    i += code;
  }
  close_at(n);
  return out;
}

// What one access unit holds. Parameter sets are slots 0..2: VPS, SPS, PPS
// (H.264 has no VPS).
struct Classified {
  bool picture = false;
  bool key = false;
  std::array<std::optional<NalRange>, 3> params;
};

Classified classify(ByteView b, const std::vector<NalRange>& nals, bool hevc) {
  Classified c;
  for (const NalRange& r : nals) {
    const std::uint8_t first = b[r.begin];
    if (!hevc) {
      const unsigned type = first & 0x1F;
      if (type == 7)
        c.params[1] = r;
      else if (type == 8)
        c.params[2] = r;
      else if (type == 5)
        c.key = c.picture = true;
      else if (type >= 1 && type <= 4)
        c.picture = true;
    } else {
      if (r.end - r.begin < 2) continue;
      const unsigned type = (first >> 1) & 0x3F;
      if (type == 32)
        c.params[0] = r;
      else if (type == 33)
        c.params[1] = r;
      else if (type == 34)
        c.params[2] = r;
      else if (type >= 16 && type <= 21)
        c.key = c.picture = true;
      else if (type < 32)
        c.picture = true;
    }
  }
  return c;
}

constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};

bool starts_with_start_code(ByteView b) {
  return (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1) ||
         (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1);
}

std::uint64_t wall_ms(const rt::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Millis>(since).count());
}

// The newest key frame and whether every unit after it follows on by one.
struct Chain {
  std::optional<std::size_t> key;  // index of the chain's key frame
  bool contiguous = false;
  std::size_t units = 0;
};

template <class Units>
Chain live_chain(const Units& q) {
  Chain c;
  for (std::size_t i = q.size(); i-- > 0;) {
    if (q[i].unit.keyframe) {
      c.key = i;
      break;
    }
  }
  if (!c.key) return c;
  c.units = q.size() - *c.key;
  c.contiguous = true;
  for (std::size_t i = *c.key + 1; i < q.size(); ++i)
    if (q[i].unit.seq != q[i - 1].unit.seq + 1) c.contiguous = false;
  return c;
}

template <class Units>
bool fresh_start(const Units& q, std::uint32_t after_seq) {
  if (after_seq == 0) return true;
  if (q.empty()) return false;
  const std::uint32_t newest = q.back().unit.seq;
  return after_seq > newest && after_seq - newest >= LatestZivaraFrameStore::kFreshStartAhead;
}

}  // namespace

void LatestZivaraFrameStore::Queue::drop_front() {
  bytes -= units.front().unit.data ? units.front().unit.data->size() : 0;
  units.pop_front();
}
void LatestZivaraFrameStore::Queue::clear() {
  units.clear();
  bytes = 0;
}

LatestZivaraFrameStore::LatestZivaraFrameStore(const rt::Clock& clock)
    : clock_(clock), frame_signal_(rt::make_watch<std::uint32_t>(0).first) {}

void LatestZivaraFrameStore::bump() { frame_signal_.send(signal_value_.fetch_add(1) + 1); }

void LatestZivaraFrameStore::clear_pli_time() {
  (void)pli_state_.with([](PliState& p) { p.last_pli_at.reset(); });
}

void LatestZivaraFrameStore::store(DecodedZivaraFrame frame) {
  record_arrival_now();
  h264_mode_.store(false);
  (void)h264_queue_.with([](Queue& q) { q.clear(); });
  delivered_seq_.store(0);
  reassembling_seq_.store(0);
  clear_pli_time();
  (void)latest_frame_.with([&](std::optional<DecodedZivaraFrame>& f) { f = std::move(frame); });
  bump();
}

void LatestZivaraFrameStore::store_h264(EncodedH264Frame unit) {
  record_arrival_now();
  h264_mode_.store(true);
  if (!unit.data) return;
  const ByteView data(*unit.data);
  const auto nals = split_annex_b(data);
  const Classified c = classify(data, nals, unit.hevc);

  // Cache this unit's parameter sets, then take copies of all cached ones.
  std::array<std::optional<Bytes>, 3> cached;
  auto copy = [&](const NalRange& r) { return Bytes(data.begin() + r.begin, data.begin() + r.end); };
  if (unit.hevc) {
    (void)hevc_params_.with([&](std::array<std::optional<Bytes>, 3>& p) {
      for (int k = 0; k < 3; ++k)
        if (c.params[k]) p[k] = copy(*c.params[k]);
      cached = p;
    });
  } else {
    (void)h264_params_.with([&](std::pair<std::optional<Bytes>, std::optional<Bytes>>& p) {
      if (c.params[1]) p.first = copy(*c.params[1]);
      if (c.params[2]) p.second = copy(*c.params[2]);
      cached[1] = p.first;
      cached[2] = p.second;
    });
  }
  if (!c.picture) return;
  if (c.key) unit.keyframe = true;

  if (unit.keyframe) {
    const int first_slot = unit.hevc ? 0 : 1;
    bool missing = false, all_cached = true;
    for (int k = first_slot; k < 3; ++k) {
      missing |= !c.params[k];
      all_cached &= cached[k].has_value();
    }
    if (missing && all_cached) {
      Bytes repaired;
      for (int k = first_slot; k < 3; ++k) {
        if (c.params[k]) continue;
        repaired.insert(repaired.end(), kStartCode.begin(), kStartCode.end());
        repaired.insert(repaired.end(), cached[k]->begin(), cached[k]->end());
      }
      if (!starts_with_start_code(data)) repaired.insert(repaired.end(), kStartCode.begin(), kStartCode.end());
      repaired.insert(repaired.end(), data.begin(), data.end());
      unit.data = std::make_shared<const Bytes>(std::move(repaired));
    }
  }

  const auto arrival = clock_.now();
  const std::size_t size = unit.data->size();
  const bool key = unit.keyframe;
  bool reset = false;
  bool queued = false;
  (void)h264_queue_.with([&](Queue& q) {
    auto& u = q.units;
    if (key) {
      const std::uint32_t k = unit.seq;
      const std::uint32_t window_end = k > UINT32_MAX - kKeyframeWindow ? UINT32_MAX : k + kKeyframeWindow;
      if (std::any_of(u.begin(), u.end(), [&](const Queued& e) { return e.unit.seq > window_end; })) {
        q.clear();
        reset = true;
      } else {
        std::deque<Queued> kept;
        std::size_t kept_bytes = 0;
        for (auto& e : u)
          if (!e.unit.keyframe && e.unit.seq > k && e.unit.seq <= window_end) {
            kept_bytes += e.unit.data->size();
            kept.push_back(std::move(e));
          }
        u.swap(kept);
        q.bytes = kept_bytes;
      }
    } else {
      for (auto it = u.rbegin(); it != u.rend(); ++it)
        if (it->unit.keyframe) {
          if (it->unit.seq > unit.seq) return;
          break;
        }
    }
    if (std::any_of(u.begin(), u.end(), [&](const Queued& e) { return e.unit.seq == unit.seq; })) return;
    // A unit larger than the whole byte bound is never queued.
    if (size > kMaxQueuedBytes) return;
    if (u.size() >= kMaxQueuedUnits) q.drop_front();
    while (!u.empty() && q.bytes + size > kMaxQueuedBytes) q.drop_front();
    const std::uint32_t seq = unit.seq;
    auto pos = std::find_if(u.begin(), u.end(), [&](const Queued& e) { return e.unit.seq > seq; });
    u.insert(pos, Queued{std::move(unit), arrival});
    q.bytes += size;
    queued = true;
  });
  if (reset) {
    delivered_seq_.store(0);
    reset_epoch_.fetch_add(1);
  }
  if (!queued) return;
  if (key) clear_pli_time();
  bump();
}

std::optional<DecodedZivaraFrame> LatestZivaraFrameStore::latest() const {
  return latest_frame_.read([](const std::optional<DecodedZivaraFrame>& f) { return f; }).value_or(std::nullopt);
}

std::optional<std::uint32_t> LatestZivaraFrameStore::latest_seq() const {
  auto newest = h264_queue_
                    .read([](const Queue& q) -> std::optional<std::uint32_t> {
                      if (q.units.empty()) return std::nullopt;
                      return q.units.back().unit.seq;
                    })
                    .value_or(std::nullopt);
  if (newest) return newest;
  auto f = latest();
  if (f) return f->seq;
  return std::nullopt;
}

bool LatestZivaraFrameStore::has_h264_frames() const {
  if (h264_mode_.load() || delivered_seq_.load() != 0) return true;
  return h264_queue_.read([](const Queue& q) { return !q.units.empty(); }).value_or(false);
}

Bytes LatestZivaraFrameStore::encode_live_packet(std::uint32_t last_seq) {
  if (has_h264_frames()) return encode_next_h264_packet(last_seq).packet;
  auto f = still_after(last_seq);
  if (!f) return {};
  const auto head = still_head(*f);
  Bytes out;
  out.reserve(head.size() + f->rgba->size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), f->rgba->begin(), f->rgba->end());
  return out;
}

std::optional<DecodedZivaraFrame> LatestZivaraFrameStore::still_after(std::uint32_t last_seq) const {
  auto f = latest();
  if (!f || f->seq == last_seq || !f->rgba || f->rgba->empty()) return std::nullopt;
  return f;
}

std::array<std::uint8_t, LatestZivaraFrameStore::kStillHeadBytes> LatestZivaraFrameStore::still_head(
    const DecodedZivaraFrame& frame) {
  std::array<std::uint8_t, kStillHeadBytes> head{};
  const std::uint32_t fields[] = {frame.width, frame.height, frame.seq};
  for (std::size_t f = 0; f < std::size(fields); ++f)
    for (std::size_t i = 0; i < 4; ++i) head[4 * f + i] = static_cast<std::uint8_t>(fields[f] >> (8 * i));
  return head;
}

std::array<std::uint8_t, LatestZivaraFrameStore::kMagicH264HeadBytes> LatestZivaraFrameStore::magic_h264_head(
    const EncodedH264Frame& unit) {
  std::array<std::uint8_t, kMagicH264HeadBytes> head{'H', '2', '6', '4'};
  const std::uint32_t fields[] = {unit.width, unit.height, unit.seq, (unit.keyframe ? 1u : 0u) | (unit.hevc ? 2u : 0u)};
  for (std::size_t f = 0; f < std::size(fields); ++f)
    for (std::size_t i = 0; i < 4; ++i) head[4 + 4 * f + i] = static_cast<std::uint8_t>(fields[f] >> (8 * i));
  return head;
}

Bytes LatestZivaraFrameStore::encode_magic_h264_packet(const EncodedH264Frame& unit) {
  const auto head = magic_h264_head(unit);
  const std::size_t n = unit.data ? unit.data->size() : 0;
  Bytes out;
  out.reserve(head.size() + n);
  out.insert(out.end(), head.begin(), head.end());
  if (n) out.insert(out.end(), unit.data->begin(), unit.data->end());
  return out;
}

NextH264Packet LatestZivaraFrameStore::encode_next_h264_packet(std::uint32_t after_seq) {
  auto next = next_h264_unit(after_seq);
  NextH264Packet out{{}, next.seq, next.request_keyframe};
  if (next.unit) out.packet = encode_magic_h264_packet(*next.unit);
  return out;
}

NextH264Unit LatestZivaraFrameStore::next_h264_unit(std::uint32_t after_seq) {
  // Decided under the queue lock; a gap's key-frame request and the
  // hand-out's bookkeeping happen after it is released.
  enum class Then { nothing, hand_out, gap_request };
  Then then = Then::nothing;
  NextH264Unit out{std::nullopt, after_seq, false};
  EncodedH264Frame chosen;
  auto decided = h264_queue_.with([&](Queue& q) {
    const auto& u = q.units;
    if (fresh_start(u, after_seq)) {
      out.seq = 0;
      if (u.empty()) {
        out.request_keyframe = delivered_seq_.load() != 0 && check_pli_rate_limit(0);
        return;
      }
      const Chain c = live_chain(u);
      if (!c.key || !c.contiguous) {
        out.request_keyframe = check_pli_rate_limit(0);
        return;
      }
      chosen = u[*c.key].unit;
      then = Then::hand_out;
      return;
    }
    auto first = std::find_if(u.begin(), u.end(), [&](const Queued& e) { return e.unit.seq > after_seq; });
    if (first == u.end()) return;
    for (auto it = u.rbegin(); it != u.rend() && it->unit.seq > after_seq; ++it)
      if (it->unit.keyframe) {
        chosen = it->unit;
        then = Then::hand_out;
        return;
      }
    if (first->unit.seq == after_seq + 1) {
      chosen = first->unit;
      then = Then::hand_out;
      return;
    }
    const auto now = clock_.now();
    const auto waited = now > first->arrival ? now - first->arrival : rt::MonoTime::duration::zero();
    const std::size_t waiting = static_cast<std::size_t>(u.end() - first);
    bool due;
    if (long_gap_wait_.load()) {
      due = waited >= kGapWaitLong;
    } else if (reassembling_seq_.load() == after_seq + 1) {
      due = waited >= kGapWaitReassembling;
    } else if (waiting <= 1) {
      due = waited >= kGapWait;
    } else {
      due = true;
    }
    if (due) then = Then::gap_request;
  });
  if (!decided) return out;
  if (then == Then::gap_request) out.request_keyframe = check_pli_rate_limit(after_seq);
  if (then == Then::hand_out) {
    out.seq = chosen.seq;
    std::uint32_t prev = delivered_seq_.load();
    while (prev < chosen.seq && !delivered_seq_.compare_exchange_weak(prev, chosen.seq)) {
    }
    clear_pli_time();
    out.unit = std::move(chosen);
  }
  return out;
}

bool LatestZivaraFrameStore::has_ready_h264_after(std::uint32_t after_seq) const {
  return h264_queue_
      .read([&](const Queue& q) {
        const auto& u = q.units;
        if (u.empty()) return false;
        if (fresh_start(u, after_seq)) {
          const Chain c = live_chain(u);
          return c.key.has_value() && c.contiguous;
        }
        return std::any_of(u.begin(), u.end(), [&](const Queued& e) {
          return e.unit.seq == after_seq + 1 || (e.unit.keyframe && e.unit.seq > after_seq);
        });
      })
      .value_or(false);
}

bool LatestZivaraFrameStore::needs_bootstrap_keyframe() const {
  return h264_queue_
      .read([](const Queue& q) {
        const Chain c = live_chain(q.units);
        if (!c.key || !c.contiguous) return true;
        return c.units >= kBootstrapChainUnits;
      })
      .value_or(true);
}

bool LatestZivaraFrameStore::check_pli_rate_limit(std::uint32_t seq) {
  const auto now = clock_.now();
  return pli_state_
      .with([&](PliState& p) {
        if (p.last_pli_at && p.last_pli_seq == seq && (now < *p.last_pli_at || now - *p.last_pli_at < kPliInterval))
          return false;
        p.last_pli_seq = seq;
        p.last_pli_at = now;
        return true;
      })
      .value_or(false);
}

void LatestZivaraFrameStore::prepare_for_resubscribe(bool expect_video) {
  reset_epoch_.fetch_add(1);
  h264_mode_.store(expect_video);
  (void)h264_queue_.with([](Queue& q) { q.clear(); });
  if (expect_video) (void)latest_frame_.with([](std::optional<DecodedZivaraFrame>& f) { f.reset(); });
  delivered_seq_.store(0);
  reassembling_seq_.store(0);
  clear_pli_time();
  bump();
}

void LatestZivaraFrameStore::record_arrival_now() {
  const std::uint64_t now_ms = wall_ms(clock_);
  if (now_ms == 0) {
    last_arrival_ms_.store(0);
    return;
  }
  const std::uint64_t prev = last_arrival_ms_.exchange(now_ms);
  if (prev == 0 || now_ms <= prev || now_ms - prev > 10'000) return;
  (void)arrival_intervals_ms_.with([&](std::deque<std::uint64_t>& h) {
    if (h.size() >= kMaxIntervals) h.pop_front();
    h.push_back(now_ms - prev);
  });
}

void LatestZivaraFrameStore::reset_arrival() {
  last_arrival_ms_.store(0);
  (void)arrival_intervals_ms_.with([](std::deque<std::uint64_t>& h) { h.clear(); });
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> LatestZivaraFrameStore::frame_age_and_p95_interval_ms() const {
  const std::uint64_t last = last_arrival_ms_.load();
  if (last == 0) return std::nullopt;
  const std::uint64_t now = wall_ms(clock_);
  const std::uint64_t age = now > last ? now - last : 0;
  const std::uint64_t p95 = arrival_intervals_ms_
                                .read([](const std::deque<std::uint64_t>& h) -> std::uint64_t {
                                  if (h.empty()) return 33;
                                  std::vector<std::uint64_t> v(h.begin(), h.end());
                                  std::sort(v.begin(), v.end());
                                  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
                                })
                                .value_or(33);
  return std::pair{age, p95};
}

std::pair<std::size_t, std::size_t> LatestZivaraFrameStore::queue_size() const {
  return h264_queue_.read([](const Queue& q) { return std::pair{q.units.size(), q.bytes}; })
      .value_or(std::pair<std::size_t, std::size_t>{0, 0});
}

}  // namespace wevi_zivara::client
