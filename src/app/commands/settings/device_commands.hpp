// This computer's name as controllers see it, and the enrolment token with
// which another machine joins the account.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/agent_host/views.hpp"
#include "app/commands/settings/settings_env.hpp"
#include "app/state/app_state.hpp"
#include "proto/account_signin/enroll.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kEnrollNeedsSignIn = "请先登录 Wevi 云端账号后再生成一键接入命令";
inline constexpr std::uint32_t kEnrollTokenTtlSecs = 1800;

// The custom name (sanitised; none or blank removes "device-name.txt" and
// the detected name applies) given to the host, the private cloud standby
// and the mesh registration renewed, the tray refreshed; the host status.
AgentHostStatusView set_local_device_name(ZivaraAppState& state, std::optional<std::string_view> name,
                                          const SettingsEnv& env);

// The request: the trimmed preset name (left out when blank), 1800 s, the MCP flag.
wevi_proto::cloud::CloudDeviceEnrollCreateRequest enroll_token_request(std::optional<std::string_view> preset_name,
                                                                       bool allow_mcp);

// The cloud's token for the account; `kEnrollNeedsSignIn` without a cloud
// session, else the cloud call's error text.
asio::awaitable<std::expected<wevi_proto::cloud::CloudDeviceEnrollCreateResponse, std::string>>
create_device_enroll_token_inner(std::shared_ptr<ZivaraAppState> state, std::optional<std::string> preset_name,
                                 bool allow_mcp);

}  // namespace wevi_zivara_app_lib::commands
