// Validation of the snapshot token an input tool was given: fresh tokens pass as they
// are; older ones are renewed when a new capture of their region still looks the same
// (at most 5 of 64 hash bits differ), else the agent gets a new token to look at.
#include <bit>

#include "zivara/client/client.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/mcp_core/snapshot.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

constexpr int kMaxRenewDistance = 5;
constexpr std::uint32_t kVerificationEdge = 640;

McpStructuredError verification_refusal(std::string code, std::string message) {
  return McpStructuredError::new_error(std::move(code), std::move(message), false, false);
}

}  // namespace

asio::awaitable<std::expected<std::pair<SnapshotMeta, bool>, McpStructuredError>>
McpAdapterEngine::validate_or_elastic_renew_snapshot(std::shared_ptr<client::WrpZivaraClient> client,
                                                     wevi_proto::ZivaraTargetSummary target, std::string token,
                                                     std::uint64_t expected_epoch) {
  const std::string host_id = client->identity.host_id;
  std::optional<StreamFreshness> freshness;
  if (client->is_stream_subscribed()) freshness = client->frame_store->frame_age_and_p95_interval_ms();
  auto found = snapshots_.lookup_for_elastic_validation(token, host_id, target.id, expected_epoch, clock_.unix_millis(),
                                                        freshness);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!found->second) co_return std::pair{std::move(found->first), false};
  const SnapshotMeta record = std::move(found->first);
  if (record.capture_age(clock_) > kSnapshotHardLifetime)
    co_return std::unexpected(verification_refusal(
        "SNAPSHOT_TOKEN_EXPIRED",
        "snapshot_token exceeded 300s hard lifetime ceiling; call wevi_screen_capture for a fresh view"));
  const std::optional<std::uint64_t> baseline = record.issued_dhash64 ? record.issued_dhash64 : record.dhash64;
  std::optional<wevi_proto::CropRect> crop;
  if (!record.covers_whole_monitor()) crop = record.crop_rect;

  auto fresh = co_await capture_and_issue_snapshot_inner(client, target, kVerificationEdge, crop, false);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  const SnapshotMeta& now = fresh->first;
  const McpSessionTriad triad = effective_triad_and_lease(host_id, false).first;
  if (triad.paused)
    co_return std::unexpected(
        verification_refusal("PAUSED_BY_HUMAN", "human user paused AI operation during snapshot verification"));
  if (triad.epoch != expected_epoch || now.monitor_width != record.monitor_width ||
      now.monitor_height != record.monitor_height)
    co_return std::unexpected(verification_refusal(
        "SNAPSHOT_EXPIRED",
        "display resolution or session epoch changed during snapshot verification; call wevi_screen_capture for a "
        "fresh view"));
  if (!now.dhash64)
    co_return std::unexpected(
        verification_refusal("SNAPSHOT_TOKEN_EXPIRED",
                             "snapshot_token exceeded 30s TTL and verification frame produced no perceptual hash; call "
                             "wevi_screen_capture"));
  // A baseline exists: the lookup refuses a record without any hash.
  const int distance = std::popcount(baseline.value_or(0) ^ *now.dhash64);
  if (distance <= kMaxRenewDistance)
    if (auto renewed = snapshots_.renew_in_place(record.snapshot_token, host_id, target.id, triad.epoch, now.dhash64))
      co_return std::pair{std::move(*renewed), true};

  snapshots_.insert(now);
  co_return std::unexpected(
      McpStructuredError::new_error("SNAPSHOT_CHANGED_SINCE_TOKEN",
                                    "screen changed perceptually since snapshot_token '" + record.snapshot_token +
                                        "' was captured (dhash64 hamming_distance=" + std::to_string(distance) +
                                        " > 5); inspect or retry with the new snapshot_token",
                                    true, false)
          .with_details(json{{"crop_rect", crop_rect_json(now.crop_rect)},
                             {"hamming_distance", distance},
                             {"monitor_size", json::array({now.monitor_width, now.monitor_height})},
                             {"previous_snapshot_token", record.snapshot_token},
                             {"snapshot_size", json::array({now.snapshot_width, now.snapshot_height})},
                             {"snapshot_token", now.snapshot_token}}));
}

}  // namespace wevi_zivara::mcp_core
