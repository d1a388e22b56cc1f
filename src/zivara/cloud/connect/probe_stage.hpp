#pragma once
// A stage's connection while a race decides, and the step that finishes the
// winner. `ProbeStageAbortGuard` owns one connection (a connected client or a
// handshake that waits for the host's answer); dropping it while it still
// owns one tears it down, so every loser of a race is closed, also when the
// race itself is cancelled.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "proto/cloud/relay_session.hpp"
#include "zivara/client/connect.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::cloud::TransportPathKind;

inline constexpr std::string_view kGuardAlreadyTaken = "probe stage guard already taken";
inline constexpr std::string_view kSilentNeedsAuth =
    "pin_or_token_required: silent direct probe requires interactive auth";

std::string_view path_kind_name(TransportPathKind kind);  // "DirectP2p", ...

class ProbeStageAbortGuard {
 public:
  ProbeStageAbortGuard() = default;
  explicit ProbeStageAbortGuard(client::WrpProbeStage stage) : stage_(std::move(stage)) {}
  ProbeStageAbortGuard(ProbeStageAbortGuard&& o) noexcept : stage_(std::exchange(o.stage_, std::nullopt)) {}
  ProbeStageAbortGuard& operator=(ProbeStageAbortGuard&& o) noexcept;
  ProbeStageAbortGuard(const ProbeStageAbortGuard&) = delete;
  ProbeStageAbortGuard& operator=(const ProbeStageAbortGuard&) = delete;
  ~ProbeStageAbortGuard() { abort(); }

  bool holds() const { return stage_.has_value(); }
  // The stage; the guard then drops nothing.
  std::optional<client::WrpProbeStage> take() { return std::exchange(stage_, std::nullopt); }
  // The host id the host reported (empty when the guard holds nothing).
  std::string host_id() const;
  // The stage's measured round trip in whole milliseconds (0 when empty).
  std::uint32_t rtt_ms() const;

 private:
  void abort();
  std::optional<client::WrpProbeStage> stage_;
};

struct StageWin {
  ProbeStageAbortGuard guard;
  TransportPathKind kind = TransportPathKind::DirectP2p;
};
using StageResult = std::expected<StageWin, std::string>;

using RaceWin = std::pair<std::shared_ptr<client::WrpZivaraClient>, TransportPathKind>;
using RaceResult = std::expected<RaceWin, std::string>;

// Takes the stage out of the guard; in silent mode a handshake that still
// needs the host's approval or a PIN is dropped with kSilentNeedsAuth;
// otherwise a connected client is returned as it is and a pending handshake
// is awaited.
asio::awaitable<RaceResult> finish_probe_stage_for_mode(ProbeStageAbortGuard guard, bool silent,
                                                        TransportPathKind kind);

}  // namespace wevi_zivara::cloud
