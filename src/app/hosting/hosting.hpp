// Starting and pausing hosting on the user's request: the bodies the tray and the
// hosting commands share, over the state's local host backend.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/agent_host/views.hpp"
#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::uint16_t kHostListenPort = 17582;
inline constexpr std::string_view kNoGuardText = "请先登录账号，或开启安全码 / 5分钟安全令牌 / 手动接收申请";

// Starts the host listener on 17582 when the permissions are granted and something
// guards incoming connections (a static PIN, the dynamic token, manual approval or
// an account bound to this host); remembers hosting when that is on. Errors: the
// missing permissions' text, or `kNoGuardText`.
std::expected<AgentHostStatusView, std::string> resume_agent_hosting_inner(ZivaraAppState& state);

// Forgets remembered hosting, ends every hosted session with `reason` and pauses
// hosting (the listener stops). Never fails.
AgentHostStatusView stop_all_agent_sessions_inner(ZivaraAppState& state, std::string_view reason);

}  // namespace wevi_zivara_app_lib::commands
