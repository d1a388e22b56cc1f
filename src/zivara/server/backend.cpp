/*
 * Carries one approval answer from the backend to the waiting session over a watch channel, and
 * supplies the defaults for backends without their own tunnel, revocation, quality or change
 * tracking.
 */
#include "zivara/server/backend.hpp"

namespace wevi_zivara::server {

void ApprovalDecisionSender::decide(ApprovalAnswer answer) {
  if (!tx_) return;
  tx_->send(answer);
  // Reset only after sending: a channel dropped unsent reads as no answer, like an expiry.
  tx_.reset();
}

asio::awaitable<std::optional<ApprovalAnswer>> ApprovalDecisionReceiver::wait() {
  // The sender publishes its answer before it closes, so a changed value is
  // seen even when the sender is already gone.
  const bool answered = co_await rx_.changed();
  std::optional<ApprovalAnswer> decision;
  if (answered) decision = rx_.borrow();
  co_return decision;
}

std::pair<ApprovalDecisionSender, ApprovalDecisionReceiver> make_approval_decision() {
  auto [tx, rx] = rt::make_watch<std::optional<ApprovalAnswer>>(std::nullopt);
  return {ApprovalDecisionSender(std::move(tx)), ApprovalDecisionReceiver(std::move(rx))};
}

// Never gives "loopback_only"; a backend limiting tunnels that way must override this.
std::string ZivaraHostBackend::tcp_tunnel_scope() { return allows_zivara_terminal() ? "routable" : "disabled"; }

std::uint64_t ZivaraHostBackend::controller_revocations() { return 0; }

// Matches the constant count of 0 above, so override both together.
bool ZivaraHostBackend::controller_revoked_since(std::string_view, std::uint64_t) { return false; }

void ZivaraHostBackend::set_h264_quality_bounds(std::string_view, std::uint8_t, std::uint8_t, float) {}

std::optional<std::vector<wevi_proto::wire::PixelRect>> ZivaraHostBackend::changed_rects(std::string_view,
                                                                                         std::uint64_t, std::uint64_t) {
  // Not an empty vector, which would claim the pictures are identical.
  return std::nullopt;
}

}  // namespace wevi_zivara::server
