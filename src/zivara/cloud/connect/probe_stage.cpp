#include "zivara/cloud/connect/probe_stage.hpp"

namespace wevi_zivara::cloud {

std::string_view path_kind_name(TransportPathKind kind) {
  switch (kind) {
    case TransportPathKind::DirectP2p:
      return "DirectP2p";
    case TransportPathKind::OfficialRelay:
      return "OfficialRelay";
    case TransportPathKind::SelfHostedRelay:
      return "SelfHostedRelay";
  }
  return "DirectP2p";
}

ProbeStageAbortGuard& ProbeStageAbortGuard::operator=(ProbeStageAbortGuard&& o) noexcept {
  if (this != &o) {
    abort();
    stage_ = std::exchange(o.stage_, std::nullopt);
  }
  return *this;
}

void ProbeStageAbortGuard::abort() {
  if (!stage_) return;
  if (auto* c = std::get_if<std::shared_ptr<client::WrpZivaraClient>>(&stage_->v); c && *c) (*c)->disconnect();
  // A pending handshake closes its connection when it is destroyed.
  stage_.reset();
}

std::string ProbeStageAbortGuard::host_id() const {
  if (!stage_) return {};
  if (const auto* c = std::get_if<std::shared_ptr<client::WrpZivaraClient>>(&stage_->v))
    return *c ? (*c)->identity.host_id : std::string();
  const auto& p = std::get<std::unique_ptr<client::PendingWrpHandshake>>(stage_->v);
  return p ? p->pending.host_id : std::string();
}

std::uint32_t ProbeStageAbortGuard::rtt_ms() const {
  if (!stage_) return 0;
  if (const auto* c = std::get_if<std::shared_ptr<client::WrpZivaraClient>>(&stage_->v)) {
    if (!*c) return 0;
    const auto live = (*c)->rtt_ms.load();
    return live ? live : (*c)->identity.connect_ms;
  }
  const auto& p = std::get<std::unique_ptr<client::PendingWrpHandshake>>(stage_->v);
  return p ? p->start.connect_ms : 0;
}

asio::awaitable<RaceResult> finish_probe_stage_for_mode(ProbeStageAbortGuard guard, bool silent,
                                                        TransportPathKind kind) {
  auto stage = guard.take();
  if (!stage) co_return RaceResult(std::unexpect, std::string(kGuardAlreadyTaken));
  if (auto* c = std::get_if<std::shared_ptr<client::WrpZivaraClient>>(&stage->v))
    co_return RaceResult(RaceWin{std::move(*c), kind});
  auto& pending = std::get<std::unique_ptr<client::PendingWrpHandshake>>(stage->v);
  if (silent) {
    pending.reset();
    co_return RaceResult(std::unexpect, std::string(kSilentNeedsAuth));
  }
  auto client = co_await pending->await_welcome();
  if (!client) co_return RaceResult(std::unexpect, std::move(client.error()));
  co_return RaceResult(RaceWin{std::move(*client), kind});
}

}  // namespace wevi_zivara::cloud
