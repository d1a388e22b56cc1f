// `wevi_screen_capture`: a PNG of the target's screen or a region of it with a new
// snapshot token, optionally compared with an earlier snapshot or waiting for a change.
#include <bit>
#include <chrono>
#include <cmath>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/snapshot.hpp"
#include "zivara/mcp_core/tools.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

constexpr auto kWaitChangeStep = std::chrono::milliseconds(110);

json scale_component(std::uint32_t crop, std::uint32_t image) {
  const double q = static_cast<double>(std::max<std::uint32_t>(crop, 1)) / std::max<std::uint32_t>(image, 1);
  return std::isfinite(q) ? json(q) : json(nullptr);
}

json snapshot_result(const SnapshotMeta& m, std::string image, std::uint64_t waited_ms) {
  return json{
      {"crop_rect", crop_rect_json(m.crop_rect)},
      {"dhash64_hex", m.dhash64 ? json(fmt::format("{:016x}", *m.dhash64)) : json(nullptr)},
      {"epoch", m.epoch},
      {"frame_seq", m.frame_seq},
      {"height", m.snapshot_height},
      {"image_base64", std::move(image)},
      {"mime_type", "image/png"},
      {"monitor_height", m.monitor_height},
      {"monitor_size", json::array({m.monitor_width, m.monitor_height})},
      {"monitor_width", m.monitor_width},
      {"ok", true},
      {"scale", json::array({scale_component(m.crop_rect.width, m.snapshot_width),
                             scale_component(m.crop_rect.height, m.snapshot_height)})},
      {"snapshot_size", json::array({m.snapshot_width, m.snapshot_height})},
      {"snapshot_token", m.snapshot_token},
      {"waited_ms", waited_ms},
      {"width", m.snapshot_width},
  };
}

}  // namespace

asio::awaitable<McpToolResult> run_screen_capture(McpToolCall& call) {
  McpAdapterEngine& engine = call.engine;
  if (auto resolved = co_await resolve_call_target(call); !resolved)
    co_return std::unexpected(std::move(resolved.error()));
  const std::shared_ptr<client::WrpZivaraClient> client = call.resolved->client;
  const wevi_proto::ZivaraTargetSummary target = call.resolved->target;
  const std::string host_id = client->identity.host_id;
  auto open = engine.require_not_paused(host_id);
  if (!open) co_return std::unexpected(open.error());
  if (target.capabilities.node_kind == wevi_proto::ZivaraNodeKind::LinuxServer || target.resolution.width == 0)
    co_return std::unexpected(McpStructuredError::new_error(
        "CAPABILITY_UNSUPPORTED",
        "target is a headless server with zero graphical display; use wevi_exec_command or wevi_term_*", false, false));
  if (auto scope = check_target_mcp_scope(target, "screen_capture"); !scope)
    co_return std::unexpected(std::move(scope.error()));
  const std::uint32_t max_edge = snapshot_max_edge_arg(call.args);
  const auto rect = parse_optional_crop_rect(call.args);
  std::optional<wevi_proto::CropRect> crop;
  if (rect) {
    auto resolved = co_await engine.resolve_capture_crop_rect(client, target, open->epoch, *rect,
                                                              trimmed_string(call.args, "parent_snapshot_token"));
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    crop = *resolved;
  }
  const std::uint64_t wait_change_ms = unsigned_arg(call.args, "wait_change_ms").value_or(0);  // at most 5 s
  std::optional<std::uint64_t> baseline;
  if (const json* b = arg_member(call.args, "baseline_snapshot_token"); b && b->is_string())
    if (auto found = engine.snapshots().get_by_token(b->get_ref<const std::string&>(), host_id, target.id,
                                                     engine.effective_triad_and_lease(host_id, false).first.epoch))
      baseline = found->dhash64;

  const auto start = std::chrono::steady_clock::now();
  auto shot = co_await engine.capture_and_issue_snapshot(client, target, max_edge, crop);
  if (!shot) co_return std::unexpected(std::move(shot.error()));
  const std::optional<std::uint64_t> reference = baseline ? baseline : shot->first.dhash64;
  std::optional<bool> changed;
  int distance = 0;
  if (baseline && shot->first.dhash64) {
    distance = std::popcount(*baseline ^ *shot->first.dhash64);
    changed = distance != 0;
  }
  if (wait_change_ms > 0 && changed != true) {
    changed = false;
    distance = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_change_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      asio::steady_timer timer(co_await asio::this_coro::executor, kWaitChangeStep);
      co_await timer.async_wait(asio::use_awaitable);
      if (auto still = engine.require_not_paused(host_id); !still) co_return std::unexpected(still.error());
      auto next = co_await engine.capture_and_issue_snapshot(client, target, max_edge, crop);
      if (!next) co_return std::unexpected(std::move(next.error()));
      shot = std::move(next);
      if (reference && shot->first.dhash64) {
        distance = std::popcount(*reference ^ *shot->first.dhash64);
        if (distance > 0) {
          changed = true;
          break;
        }
      }
    }
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  json value = snapshot_result(shot->first, std::move(shot->second), static_cast<std::uint64_t>(waited.count()));
  if (changed) {
    value["changed"] = *changed;
    value["hamming_distance"] = distance;
  }
  co_return McpToolSuccess{std::move(value), IdemDeliveryState::Acked};
}

}  // namespace wevi_zivara::mcp_core
