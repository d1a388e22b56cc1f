#pragma once
// Relay traffic receipts: both ends of a session relayed through an official
// relay tell the cloud the bytes they moved through it, every 15 s once their
// side has carried a byte and once more (`closed`) when their side is over.
// The counts come from the relay byte meters (zivara/ws/relay.hpp), which the
// metered relay streams fill; receipts only read them and never reset them,
// so every receipt carries the totals so far.
//
// Receipts are fire-and-forget: each is awaited, its result dropped without a
// log entry or a retry. A task has at most one receipt in flight.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/server/backend.hpp"
#include "zivara/server/relay.hpp"
#include "zivara/ws/meter.hpp"

namespace wevi_zivara::cloud {

inline constexpr std::chrono::seconds kRelayReceiptPeriod{15};
inline constexpr std::string_view kHostRelayRole = "host";
inline constexpr std::string_view kControllerRelayRole = "controller";

// The receipt ticker's grid: ticks at start + k * period. The first tick is
// due at `start`; a tick taken late (a receipt outlasted the period) is
// followed by the first grid point after `now`, so missed ticks are dropped
// and never come in a burst.
rt::MonoTime next_receipt_tick(rt::MonoTime start, std::chrono::steady_clock::duration period, rt::MonoTime now);

// What a host relay session reports with. A CloudClient of the agent's
// configured base, a copy of the access token taken when the session starts
// (a later change of the agent's token does not reach it) and the session id
// of the relay-open message as received.
struct RelayReceiptContext {
  CloudClient cloud;
  std::string access_token;
  std::string session_id;
};

// The context of a relay-open message: none for a self-hosted relay or a
// session id that is blank once trimmed (such sessions send no receipts).
std::optional<RelayReceiptContext> relay_receipt_context(std::string_view cloud_base, std::string access_token,
                                                         std::string session_id, bool is_self_hosted);

// Returned to the agent's pool when the last holder lets go: any RAII object
// of the caller wrapped in a shared_ptr.
using RelaySessionPermit = std::shared_ptr<void>;

struct HostRelaySession {
  std::string relay_url;  // the relay-open URL with role=host and the host token
  server::HostBackendHandle backend;
  RelaySessionPermit permit;  // held until the task ends
  std::optional<RelayReceiptContext> receipts;
  server::RelaySessionOptions server_options;
  std::chrono::steady_clock::duration receipt_period = kRelayReceiptPeriod;
};

// The host relay session task: serves one relayed WRP session through the
// relay URL until it ends. With receipt context it creates the ("host")
// meter before dialling, runs the periodic receipt task beside the session
// (as a task of the same executor), and after the session, whatever its
// outcome, stops it, removes the meter and awaits the closing receipt; the
// permit goes back only after that. The periodic task does not hold the
// session up: a periodic receipt in flight may reach the cloud after the
// closing one. Run it on a strand or a single-threaded executor.
asio::awaitable<void> run_host_relay_session(HostRelaySession session);

// The controller end: started by the official relay path once connected,
// with the meter of (session id, "controller") that path made before it
// dialled. From then on the reporter alone removes that meter: at the first
// tick (every `period`, the first one a period after the start) that finds
// no live metered stream, it removes it, sends the closing receipt (also
// with both counts 0) and ends. Before that it sends a receipt per tick
// unless both counts are still 0. Started with `spawn_detached` as
// "wevi-relay-ctrl-receipt"; returns at once.
void spawn_controller_relay_receipt_reporter(CloudClient cloud, std::string access_token, std::string session_id,
                                             std::shared_ptr<ws::RelayByteMeter> meter,
                                             std::chrono::steady_clock::duration period = kRelayReceiptPeriod);

// Removes the meter of (session id, role) from the registry when dropped,
// unless disarmed: the controller's relay path holds it from creating the
// meter until it hands the meter to the reporter.
class RelayMeterDropGuard {
 public:
  RelayMeterDropGuard(std::string session_id, std::string role);
  ~RelayMeterDropGuard();
  RelayMeterDropGuard(const RelayMeterDropGuard&) = delete;
  RelayMeterDropGuard& operator=(const RelayMeterDropGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  std::string session_id_;
  std::string role_;
  bool armed_ = true;
};

}  // namespace wevi_zivara::cloud
