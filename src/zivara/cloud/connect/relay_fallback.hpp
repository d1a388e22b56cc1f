#pragma once
// The race's relay stage: the user's self-hosted relay first (when one was
// chosen for this connect), then official relays through cloud relay
// sessions, failing over from node to node.
//
// In order: a controller that is its own target is refused; a self-hosted
// attempt that succeeds wins; one that fails ends the stage when there is no
// cloud session or its error is a final host refusal, and otherwise falls
// back (one warning). Without a self-hosted relay or a cloud session there
// is nothing to try. The official path ranks the nodes (the fresh table of
// this cloud base, else the fast ranking), then makes at most 3 session
// requests (1 with a preferred node): each ticket's relay URL passes the
// address guard (a non-global relay is excluded, unless the cloud runs on
// this machine) and the certificate check of relay_ticket_check.hpp (a relay
// whose certificate fails is excluded with the reason, before any dial),
// gets its "controller" byte meter and is dialled. A failed
// session request ends the stage at once; a failed connect excludes its node
// and the next request prefers the first standby candidate not excluded; a
// final host refusal ends the stage. A success leaves the meter to the
// receipt reporter ("wevi-relay-ctrl-receipt").
//
// No wait of its own: the self-hosted attempt, the session request and the
// relay connect bound themselves. Dropping the stage (cancelling it) at any
// await releases what it holds; the meter of a connect in flight goes.
// Relay tokens never reach its logs or error texts.
#include <chrono>
#include <string_view>

#include <asio/awaitable.hpp>

#include "zivara/cloud/agent/receipts.hpp"
#include "zivara/cloud/connect/race.hpp"
#include "zivara/cloud/relay/relay_measure_env.hpp"

namespace wevi_zivara::cloud {

namespace relay_fallback_text {
inline constexpr std::string_view kNothingToTry =
    "direct P2P unreachable and no Cloud session or self-hosted relay configured";
inline constexpr std::string_view kBlockedTarget = "blocked unsafe non-global relay target";
}  // namespace relay_fallback_text

struct RelayFallbackEnv {
  // The stores and clients of the ranking and the standby warm-up.
  RelayMeasureEnv measure;
  // How often the receipt reporter of a connected official relay session reports.
  std::chrono::steady_clock::duration receipt_period = kRelayReceiptPeriod;
};

// `connect_via_relay_paths_probe`: (guard, SelfHostedRelay or OfficialRelay)
// or one error text. Runs in the race's task (a strand or a single-threaded
// context); the inputs' pointers stay valid while it runs.
asio::awaitable<StageResult> connect_via_relay_paths_probe(RelayStageInputs in, RelayFallbackEnv env = {});

}  // namespace wevi_zivara::cloud
