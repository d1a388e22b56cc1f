#include "app/commands/cloud/cloud_account.hpp"

#include "app/commands/connect/cloud_lease.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_zivara_app_lib::commands {

std::string CloudCommandsEnv::default_builtin_cloud_base() { return std::string(official_cloud_api_base()); }

std::optional<AccountCloudSession> copy_account_cloud_session(const ZivaraAppState& state) {
  auto copy =
      state.account.read([](const AccountSessionView& a) { return AccountCloudSession{a.cloud_url, a.access_token}; });
  if (!copy) return std::nullopt;
  return std::move(*copy);
}

std::string reset_flow_cloud_base(const ZivaraAppState& state, std::optional<std::string_view> cloud_url,
                                  std::string_view builtin) {
  if (cloud_url) {
    const std::string_view given = wevi_proto::unicode::trim_white_space(*cloud_url);
    if (!given.empty()) return std::string(given);
  }
  return active_cloud_base_url(state, builtin);
}

}  // namespace wevi_zivara_app_lib::commands
