// Starting and pausing hosting on the user's request: the bodies the tray, the
// start-up and the hosting commands share, over the state's local host backend,
// with the cloud steps that follow (the private cloud standby link and the mesh
// registration).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/agent_host/views.hpp"
#include "app/state/app_state.hpp"
#include "zivara/cloud/agent/agent_config.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::uint16_t kHostListenPort = 17582;
inline constexpr std::string_view kNoGuardText = "请先登录账号，或开启安全码 / 5分钟安全令牌 / 手动接收申请";

// Starts the host listener on `port` (17582) when the permissions are granted
// (not asked while remote terminals are allowed: a terminal host needs neither
// capture nor input) and something guards incoming connections (an account
// bound to this host, the account's lease binding it first, a private cloud
// standby configuration, or an active verification: PIN, dynamic token,
// manual approval); remembers hosting when that is on; then reconfigures the
// standby link and the mesh registration. Errors: the missing permissions'
// text, or `kNoGuardText`; nothing changes then.
std::expected<AgentHostStatusView, std::string> resume_agent_hosting_inner(ZivaraAppState& state,
                                                                           wevi_zivara::cloud::MeshAgentEnv mesh = {},
                                                                           std::uint16_t port = kHostListenPort);

// Ends the mesh agent and the standby link, forgets remembered hosting, ends
// every hosted session with `reason` and pauses hosting (the listener stops),
// then brings the mesh registration in line. Never fails.
AgentHostStatusView stop_all_agent_sessions_inner(ZivaraAppState& state, std::string_view reason,
                                                  wevi_zivara::cloud::MeshAgentEnv mesh = {});

}  // namespace wevi_zivara_app_lib::commands
