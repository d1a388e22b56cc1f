// The GUI-capability check and the wait for the host's input acknowledgement.
#include "zivara/mcp_core/gui_input.hpp"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"

namespace wevi_zivara::mcp_core {

namespace {

constexpr auto kAckPollStep = std::chrono::milliseconds(8);
constexpr auto kAckWaitBase = std::chrono::milliseconds(80);
constexpr std::uint64_t kMinRttBudgetMs = 20, kMaxRttBudgetMs = 670;

// Acknowledgement statuses of the host.
constexpr std::uint8_t kAckPaused = 2, kAckBlocked = 3, kAckNotDelivered = 4;

}  // namespace

std::expected<void, McpStructuredError> check_gui_input_capable(const wevi_proto::ZivaraTargetSummary& target) {
  if (target.capabilities.node_kind == wevi_proto::ZivaraNodeKind::LinuxServer || target.resolution.width == 0)
    return std::unexpected(McpStructuredError::new_error(
        "CAPABILITY_UNSUPPORTED",
        "headless Linux server does not support GUI pointer/keyboard injection; use wevi_term_* or wevi_exec_command",
        false, false));
  return check_target_mcp_scope(target, "gui_input");
}

std::uint64_t input_ack_baseline(const client::WrpZivaraClient& client) {
  const auto ack = client.input_ack();
  return ack ? ack->received : 0;
}

asio::awaitable<std::expected<std::pair<IdemDeliveryState, std::uint64_t>, McpStructuredError>>
await_optional_input_ack(std::chrono::steady_clock::time_point start, std::shared_ptr<client::WrpZivaraClient> client,
                         std::uint64_t baseline) {
  using clock = std::chrono::steady_clock;
  const std::uint64_t budget_ms =
      std::clamp<std::uint64_t>(2 * std::uint64_t{client->rtt_ms.load()}, kMinRttBudgetMs, kMaxRttBudgetMs);
  const auto deadline = clock::now() + std::chrono::milliseconds(budget_ms) + kAckWaitBase;
  auto outcome = IdemDeliveryState::Delivered;
  while (clock::now() < deadline) {
    const auto ack = client->input_ack();
    if (ack && ack->kind != 0 && ack->received > baseline) {
      if (ack->kind == kAckPaused)
        co_return std::unexpected(
            McpStructuredError::new_error("AGENT_SHIELD_PAUSED", "zivara host paused input injection", false, false));
      if (ack->kind == kAckBlocked)
        co_return std::unexpected(McpStructuredError::new_error(
            "PERM_ELEVATED_BLOCKED",
            "zivara OS blocked input injection (UAC secure desktop or missing accessibility permission)", false,
            false));
      outcome = ack->kind == kAckNotDelivered ? IdemDeliveryState::NotDelivered : IdemDeliveryState::Acked;
      break;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, kAckPollStep);
    co_await timer.async_wait(asio::use_awaitable);
  }
  const auto now = clock::now();
  const auto elapsed = now > start ? std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() : 0;
  co_return std::pair{outcome, static_cast<std::uint64_t>(elapsed)};
}

}  // namespace wevi_zivara::mcp_core
