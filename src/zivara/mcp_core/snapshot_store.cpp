#include "zivara/mcp_core/snapshot_store.hpp"

#include <algorithm>
#include <limits>

#include "proto/unicode/utf8.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara::mcp_core {

namespace {

McpStructuredError snapshot_refusal(std::string code, std::string message, bool retryable = false) {
  return McpStructuredError::new_error(std::move(code), std::move(message), retryable, false);
}

constexpr std::string_view kHardCeiling =
    "snapshot_token exceeded 300s hard lifetime ceiling; call wevi_screen_capture for a fresh view";

bool same_snapshot(const SnapshotMeta& m, std::string_view token, const std::string& host_id,
                   const std::string& target_id, std::uint64_t epoch) {
  return m.snapshot_token == token && m.host_id == host_id && m.target_id == target_id && m.epoch == epoch;
}

}  // namespace

std::chrono::nanoseconds SnapshotMeta::capture_age(const rt::Clock& clock) const {
  return std::max(clock.now() - captured_at, rt::MonoTime::duration::zero());
}

std::uint64_t SnapshotMeta::renewal_age_ms(const rt::Clock& clock, std::uint64_t now_ms) const {
  const auto mono = std::max(clock.now() - renewed_at, rt::MonoTime::duration::zero());
  const auto mono_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(mono).count());
  const std::uint64_t wall_ms = now_ms > renewed_at_ms ? now_ms - renewed_at_ms : 0;
  return std::max(mono_ms, wall_ms);
}

bool SnapshotMeta::is_hard_expired(const rt::Clock& clock, std::uint64_t now_ms) const {
  return capture_age(clock) > kSnapshotHardLifetime || renewal_age_ms(clock, now_ms) > kSnapshotHardLifetimeMs;
}

bool SnapshotMeta::covers_whole_monitor() const {
  return crop_rect.x == 0 && crop_rect.y == 0 && crop_rect.width >= monitor_width && crop_rect.height >= monitor_height;
}

std::string make_snapshot_token(std::uint64_t seq) {
  return "snap_" + std::to_string(seq) + "_" + vault::random_uuid_hex().substr(0, 12);
}

std::uint64_t frame_stale_threshold_ms(std::uint64_t p95_interval_ms) {
  if (p95_interval_ms > std::numeric_limits<std::uint64_t>::max() / 3) return 5'000;
  return std::clamp<std::uint64_t>(p95_interval_ms * 3, 1'000, 5'000);
}

void McpSnapshotStore::insert(SnapshotMeta record) {
  const std::uint64_t now_ms = clock_.unix_millis();
  (void)records_.with([&](std::deque<SnapshotMeta>& q) {
    std::erase_if(q, [&](const SnapshotMeta& m) {
      return m.is_hard_expired(clock_, now_ms) || m.snapshot_token == record.snapshot_token;
    });
    if (q.size() >= kMaxSnapshots) q.pop_front();
    q.push_back(std::move(record));
  });
}

std::optional<SnapshotMeta> McpSnapshotStore::get_by_token(std::string_view token, const std::string& host_id,
                                                           const std::string& target_id, std::uint64_t epoch) {
  const auto t = wevi_proto::unicode::trim_white_space(token);
  const std::uint64_t now_ms = clock_.unix_millis();
  return records_
      .with([&](std::deque<SnapshotMeta>& q) -> std::optional<SnapshotMeta> {
        std::erase_if(q, [&](const SnapshotMeta& m) { return m.is_hard_expired(clock_, now_ms); });
        for (const auto& m : q)
          if (same_snapshot(m, t, host_id, target_id, epoch)) return m;
        return std::nullopt;
      })
      .value_or(std::nullopt);
}

std::optional<SnapshotMeta> McpSnapshotStore::renew_in_place(std::string_view token, const std::string& host_id,
                                                             const std::string& target_id, std::uint64_t epoch,
                                                             std::optional<std::uint64_t> new_hash) {
  const auto t = wevi_proto::unicode::trim_white_space(token);
  return records_
      .with([&](std::deque<SnapshotMeta>& q) -> std::optional<SnapshotMeta> {
        for (auto& m : q) {
          if (!same_snapshot(m, t, host_id, target_id, epoch)) continue;
          if (m.capture_age(clock_) > kSnapshotHardLifetime) return std::nullopt;
          m.renewed_at = clock_.now();
          m.renewed_at_ms = clock_.unix_millis();
          if (new_hash) m.dhash64 = new_hash;
          return m;
        }
        return std::nullopt;
      })
      .value_or(std::nullopt);
}

std::expected<std::pair<SnapshotMeta, bool>, McpStructuredError> McpSnapshotStore::lookup_for_elastic_validation(
    std::string_view token, const std::string& host_id, const std::string& target_id, std::uint64_t expected_epoch,
    std::uint64_t now_ms, std::optional<StreamFreshness> freshness) {
  const auto t = wevi_proto::unicode::trim_white_space(token);
  struct Found {
    bool past_ceiling = false;
    std::optional<SnapshotMeta> record;
  };
  auto found = records_.with([&](std::deque<SnapshotMeta>& q) {
    Found f;
    for (const auto& m : q)
      if (m.snapshot_token == t && m.capture_age(clock_) > kSnapshotHardLifetime) f.past_ceiling = true;
    std::erase_if(q, [&](const SnapshotMeta& m) { return m.is_hard_expired(clock_, now_ms); });
    if (f.past_ceiling) return f;
    for (const auto& m : q)
      if (m.snapshot_token == t) {
        f.record = m;
        break;
      }
    return f;
  });
  if (!found) return std::unexpected(snapshot_refusal("INTERNAL_ERROR", "snapshot lock poisoned"));
  if (found->past_ceiling)
    return std::unexpected(snapshot_refusal("SNAPSHOT_TOKEN_EXPIRED", std::string(kHardCeiling)));
  if (!found->record)
    return std::unexpected(snapshot_refusal(
        "SNAPSHOT_TOKEN_UNKNOWN", "snapshot_token is unknown or expired (> 300s); call wevi_screen_capture first"));
  SnapshotMeta m = std::move(*found->record);
  if (m.host_id != host_id || m.target_id != target_id)
    return std::unexpected(
        snapshot_refusal("SNAPSHOT_TARGET_MISMATCH", "snapshot_token belongs to a different host_id or target_id"));
  if (m.epoch != expected_epoch)
    return std::unexpected(
        snapshot_refusal("SNAPSHOT_EPOCH_CHANGED",
                         "display resolution or session epoch changed since snapshot was captured; re-capture screen"));
  if (freshness) {
    const auto [age, p95] = *freshness;
    const std::uint64_t threshold = frame_stale_threshold_ms(p95);
    if (age > threshold)
      return std::unexpected(snapshot_refusal("FRAME_STALE",
                                              "live stream frame age " + std::to_string(age) +
                                                  "ms exceeds adaptive freshness threshold " +
                                                  std::to_string(threshold) + "ms; re-capture first",
                                              true));
  }
  const std::uint64_t age = m.renewal_age_ms(clock_, now_ms);
  if (age <= kSnapshotFreshMs) return std::pair{std::move(m), false};
  if (age > kSnapshotHardLifetimeMs || (!m.dhash64 && !m.issued_dhash64))
    return std::unexpected(snapshot_refusal(
        "SNAPSHOT_TOKEN_EXPIRED",
        "snapshot_token exceeded TTL and cannot be perceptually renewed; call wevi_screen_capture for a fresh view"));
  return std::pair{std::move(m), true};
}

void McpSnapshotStore::clear() {
  (void)records_.with([](std::deque<SnapshotMeta>& q) { q.clear(); });
}

std::size_t McpSnapshotStore::size() const {
  return records_.read([](const std::deque<SnapshotMeta>& q) { return q.size(); }).value_or(0);
}

}  // namespace wevi_zivara::mcp_core
