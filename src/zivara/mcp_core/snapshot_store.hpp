#pragma once
// The snapshots the engine handed to agents, each named by its token
// ("snap_<n>_<12 hex digits>"): at most 64 records, oldest first, none older than 300 s.
// A token whose last issue or renewal is at most 30 s old is used as it is; up to 300 s
// it must first be verified against the screen (snapshot_token.cpp); after that it is
// refused. Ages take the larger of the monotonic and the wall-clock reading, so neither a
// clock jump nor a suspended process keeps a token alive.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proto/content/crop_rect.hpp"
#include "zivara/mcp_core/errors.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::mcp_core {

inline constexpr std::size_t kMaxSnapshots = 64;
inline constexpr std::chrono::seconds kSnapshotHardLifetime{300};
inline constexpr std::uint64_t kSnapshotHardLifetimeMs = 300'000;
inline constexpr std::uint64_t kSnapshotFreshMs = 30'000;

struct SnapshotMeta {
  std::string snapshot_token;
  std::string host_id;
  std::string target_id;
  std::uint64_t epoch = 0;
  std::uint32_t snapshot_width = 0, snapshot_height = 0;
  std::uint32_t monitor_width = 1, monitor_height = 1;  // never 0
  wevi_proto::CropRect crop_rect;                       // monitor pixels the image shows
  std::uint32_t frame_seq = 0;
  std::uint32_t refresh_rate = 30;
  std::optional<std::uint64_t> dhash64;         // replaced by every renewal
  std::optional<std::uint64_t> issued_dhash64;  // the baseline of every renewal
  // SHA-256 of the picture as issued (its base64 text): two pictures whose hashes agree
  // may still differ, and only this tells them apart. Renewals keep it.
  std::optional<std::array<std::uint8_t, 32>> picture_digest;
  rt::MonoTime captured_at{};
  rt::MonoTime renewed_at{};
  std::uint64_t renewed_at_ms = 0;

  // Capture age over 300 s, or renewal age over 300,000 ms.
  bool is_hard_expired(const rt::Clock& clock, std::uint64_t now_ms) const;
  // Monotonic time since capture (0 for a capture in the future).
  std::chrono::nanoseconds capture_age(const rt::Clock& clock) const;
  // The larger of the monotonic and the wall-clock time since the last issue or renewal.
  std::uint64_t renewal_age_ms(const rt::Clock& clock, std::uint64_t now_ms) const;
  // Whether the crop is the whole monitor.
  bool covers_whole_monitor() const;
};

// "snap_" + seq + "_" + the first 12 digits of a random version-4 UUID.
std::string make_snapshot_token(std::uint64_t seq);

// The live stream's freshness: (age of the newest frame, 95th percentile of the arrival
// gaps), both in milliseconds.
using StreamFreshness = std::pair<std::uint64_t, std::uint64_t>;
// 3 × the percentile, within 1,000 .. 5,000 ms.
std::uint64_t frame_stale_threshold_ms(std::uint64_t p95_interval_ms);

class McpSnapshotStore {
 public:
  explicit McpSnapshotStore(const rt::Clock& clock) : clock_(clock) {}

  // Prunes expired records and any with the same token, evicts the oldest beyond 63,
  // appends. A poisoned lock drops the record.
  void insert(SnapshotMeta record);
  // The first unexpired record with all four values equal (token trimmed).
  std::optional<SnapshotMeta> get_by_token(std::string_view token, const std::string& host_id,
                                           const std::string& target_id, std::uint64_t epoch);
  // Marks the record renewed now (and its hash replaced when one is given); none when no
  // record matches or it was captured over 300 s ago.
  std::optional<SnapshotMeta> renew_in_place(std::string_view token, const std::string& host_id,
                                             const std::string& target_id, std::uint64_t epoch,
                                             std::optional<std::uint64_t> new_hash);
  // The record and whether it must be verified against the screen first, or the refusal.
  std::expected<std::pair<SnapshotMeta, bool>, McpStructuredError> lookup_for_elastic_validation(
      std::string_view token, const std::string& host_id, const std::string& target_id, std::uint64_t expected_epoch,
      std::uint64_t now_ms, std::optional<StreamFreshness> freshness);
  // Sign-out reset.
  void clear();
  std::size_t size() const;

 private:
  const rt::Clock& clock_;
  rt::Guarded<std::deque<SnapshotMeta>> records_{"snapshots"};
};

}  // namespace wevi_zivara::mcp_core
