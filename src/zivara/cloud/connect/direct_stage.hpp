#pragma once
// The direct stage of a smart connect race: one probe task per LAN
// candidate at once, the WAN candidates at once or after a 90 ms stagger on
// the same LAN, the instant LAN beacon probe, and the hole-punch step when
// the cloud session and UDP allow it; every address these yield is probed
// once; the one the punch stashed its socket for goes next (once more if it
// had been probed before), and off the host's LAN, with a PIN, the probe
// running then makes way for it and goes again right after it. The first probe that reaches the
// target wins and the others are cancelled; with a PIN the probes run one
// after another, so the host never sees two PIN attempts at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "zivara/client/connect.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/connect/hole_punch.hpp"
#include "zivara/cloud/connect/probe_stage.hpp"

namespace wevi_zivara::cloud {

inline constexpr std::string_view kDirectUnreachable = "direct P2P unreachable";
inline constexpr std::chrono::milliseconds kWanStagger{90};
inline constexpr std::uint64_t kInstantLanProbeMs = 90;

// The outside calls of the direct stage; production() uses the controller
// client's probe connect, the LAN beacon probe and the hole-punch step.
struct DirectStageEnv {
  using ProbeFn = std::function<asio::awaitable<std::expected<client::WrpProbeStage, std::string>>(
      client::ConnectArgs, client::ConnectContext)>;
  using InstantFn = std::function<asio::awaitable<std::optional<std::string>>(
      std::string target_id, std::vector<std::string> lan_addrs, std::uint64_t budget_ms)>;
  using PunchFn = std::function<asio::awaitable<HolePunchResult>(HolePunchInputs)>;
  ProbeFn probe;
  InstantFn instant_lan_probe;
  PunchFn punch_step;

  static DirectStageEnv production();
};

struct DirectStageInputs {
  std::vector<std::string> lan_candidates, wan_candidates;  // in rank order
  std::vector<std::string> node_lan_addrs;                  // for the instant LAN probe
  std::string target_device_id;
  std::string controller_device_id, controller_device_name, controller_os;
  std::optional<std::string> security_pin, access_token, scope_id;
  bool trust_this_device = false;  // the hello asks the host to trust this controller from now on
  std::shared_ptr<const CloudClient> cloud;
  std::chrono::milliseconds lan_probe_timeout{650}, wan_probe_timeout{1200}, stun_timeout{140};
  bool pin_given = false, same_lan = false, lan_route_known = false, cloud_session = false, udp_open = false,
       ipv6_enabled = false;
  // The lease, environment and attempt id every probe connects with; probes
  // carry no expected host id: the stage checks the host they reached.
  client::ConnectContext context;
};

// (guard, DirectP2p) or an error: the first cross-account refusal, another
// terminal host error at once, else kDirectUnreachable.
asio::awaitable<StageResult> run_direct_stage(DirectStageInputs in, DirectStageEnv env);

// The per-probe limit: the LAN one for loopback and private IPv4 (not
// 100.64/10), the WAN one for everything else.
std::chrono::milliseconds probe_timeout_for(std::string_view address, std::chrono::milliseconds lan,
                                            std::chrono::milliseconds wan);

}  // namespace wevi_zivara::cloud
