// The look at the screen after a GUI action, when the action's arguments ask for one.
#include <algorithm>
#include <bit>
#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/mcp_core/snapshot.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

constexpr std::uint64_t kMaxObserveWaitMs = 3000;
constexpr std::uint64_t kDefaultObserveWaitMs = 160;

// Clamped while still 64 bits wide: cut to 32 bits first, an edge of 4294967396 would turn into
// 100.
std::uint32_t observation_edge(std::uint64_t edge) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(edge, kMinSnapshotEdge, kMaxSnapshotEdge));
}

}  // namespace

// Writes what it sees into `result` and returns the milliseconds waited. A 0 means either that no
// look was asked for or that it was taken without a wait.
asio::awaitable<std::expected<std::uint64_t, McpStructuredError>> McpAdapterEngine::apply_optional_post_observation(
    std::shared_ptr<client::WrpZivaraClient> client, wevi_proto::ZivaraTargetSummary target, json args, json& result,
    std::optional<SnapshotMeta> previous) {
  const auto observe_after = unsigned_arg(args, "observe_after_ms");
  const json* wanted_arg = arg_member(args, "return_snapshot");
  const bool wanted = wanted_arg && wanted_arg->is_boolean() && wanted_arg->get<bool>();
  // An "observe_after_ms" of 0 still asks for a look; only its absence together with no
  // "return_snapshot" ends here.
  if (!observe_after && !wanted) co_return 0;
  // 5000 is cut to 3000; "return_snapshot" alone waits 160.
  const std::uint64_t wait_ms = observe_after ? std::min(*observe_after, kMaxObserveWaitMs) : kDefaultObserveWaitMs;
  if (wait_ms != 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(wait_ms));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Asked after the wait, because a pause may have begun during it.
  if (auto open = require_not_paused(client->identity.host_id); !open) co_return std::unexpected(open.error());

  std::optional<wevi_proto::CropRect> crop;
  // The same region is captured again, so that the two hashes compare like with like.
  if (previous && !previous->covers_whole_monitor()) crop = previous->crop_rect;
  std::uint32_t edge = kDefaultSnapshotEdge;
  // "max_edge" goes first, then the longer side of the previous picture: one of 1280x720 asks for
  // 1280 again.
  if (const auto given = unsigned_arg(args, "max_edge"))
    edge = observation_edge(*given);
  else if (previous)
    edge = observation_edge(std::max(previous->snapshot_width, previous->snapshot_height));

  auto shot = co_await capture_and_issue_snapshot_inner(client, target, edge, crop, true);
  if (!shot) co_return std::unexpected(std::move(shot.error()));
  const SnapshotMeta& now = shot->first;
  result["next_snapshot_token"] = now.snapshot_token;
  result["snapshot_width"] = now.snapshot_width;
  result["snapshot_height"] = now.snapshot_height;
  result["monitor_size"] = json::array({now.monitor_width, now.monitor_height});
  result["crop_rect"] = crop_rect_json(now.crop_rect);
  if (previous && previous->dhash64 && now.dhash64) {
    // Equal hashes alone do not make a screen unchanged: a closed dialog may leave every
    // hash bit as it was. Only the same picture, byte for byte, is "unchanged".
    const bool same = *previous->dhash64 == *now.dhash64 && previous->picture_digest &&
                      previous->picture_digest == now.picture_digest;
    result["screen_changed"] = same ? "unchanged" : "changed";
    // Counts the bits that differ: 1011 and 0010 give 2. It can be 0 beside "changed", when the
    // hashes agree but the pictures do not.
    result["hamming_distance"] = std::popcount(*previous->dhash64 ^ *now.dhash64);
  } else if (wanted) {
    // Without two hashes there is nothing to compare; this says only that a picture was taken, and
    // only to a caller who wanted one.
    result["screen_changed"] = "captured";
  }
  if (wanted) {
    result["mime_type"] = "image/png";
    result["image_base64"] = std::move(shot->second);
  }
  co_return wait_ms;
}

}  // namespace wevi_zivara::mcp_core
