/*
 * Renames this computer for its controllers and obtains the enrolment token another machine joins
 * with. A rename runs in one direction: the name is cleaned and stored, the stored result goes to
 * the host, and only then are the cloud registrations renewed and the status read. The token path
 * copies the session out of the account, builds the request and awaits a single cloud call.
 */
#include "app/commands/settings/device_commands.hpp"

#include "app/commands/connect/mesh_registration.hpp"
#include "app/commands/connect/private_cloud.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/cloud_client.hpp"

namespace wevi_zivara_app_lib::commands {

AgentHostStatusView set_local_device_name(ZivaraAppState& state, std::optional<std::string_view> name,
                                          const SettingsEnv& env) {
  const std::optional<std::string> custom = sanitize_custom_device_name(name);
  // Storing comes first because it returns the name in effect, which the host needs next;
  // custom.has_value() then tells the host whether that name was chosen or detected.
  const std::string effective =
      persist_local_device_name(state.data_dir, custom ? std::optional<std::string_view>(*custom) : std::nullopt);
  auto& host = *state.agent_host;
  host.set_host_name(effective, custom.has_value());
  reconfigure_private_cloud_standby(state);
  sync_cloud_mesh_registration_inner(state, env.mesh);
  host.notify_guard_ui_changed();
  return host.status_view();
}

wevi_proto::cloud::CloudDeviceEnrollCreateRequest enroll_token_request(std::optional<std::string_view> preset_name,
                                                                       bool allow_mcp) {
  wevi_proto::cloud::CloudDeviceEnrollCreateRequest r;
  if (preset_name) {
    // "  Desk 1 " is sent as "Desk 1", while "   " leaves preset_name unset instead of sending an
    // empty name.
    const std::string_view trimmed = wevi_proto::unicode::trim_white_space(*preset_name);
    if (!trimmed.empty()) r.preset_name = std::string(trimmed);
  }
  r.ttl_secs = kEnrollTokenTtlSecs;
  r.allow_mcp = allow_mcp;
  return r;
}

asio::awaitable<std::expected<wevi_proto::cloud::CloudDeviceEnrollCreateResponse, std::string>>
create_device_enroll_token_inner(std::shared_ptr<ZivaraAppState> state, std::optional<std::string> preset_name,
                                 bool allow_mcp) {
  struct Session {
    std::string cloud_url, access_token;
  };
  // The lambda copies both strings, so the account view is not used across the await below. It
  // yields an optional inside read's own result; value_or flattens the two, so a failed read and a
  // missing URL or token both end in the sign-in error.
  const auto session = state->account
                           .read([](const AccountSessionView& a) -> std::optional<Session> {
                             if (!a.cloud_url || !a.access_token) return std::nullopt;
                             return Session{*a.cloud_url, *a.access_token};
                           })
                           .value_or(std::nullopt);
  if (!session) co_return std::unexpected(std::string(kEnrollNeedsSignIn));
  const auto request = enroll_token_request(preset_name, allow_mcp);
  const auto cloud = wevi_zivara::cloud::CloudClient::create(session->cloud_url);
  auto call = cloud.create_device_enroll_token(session->access_token, request);
  co_return co_await std::move(call);
}

}  // namespace wevi_zivara_app_lib::commands
