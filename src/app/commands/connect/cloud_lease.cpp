#include "app/commands/connect/cloud_lease.hpp"

#include "proto/account/control_origin.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/session_file.hpp"

namespace wevi_zivara_app_lib::commands {

void ensure_active_cloud_lease_synced(ZivaraAppState& state) {
  if (wevi_zivara::cloud::active_cloud_lease()) return;
  auto lease = state.account
                   .read([](const AccountSessionView& a) -> std::optional<wevi_proto::cloud::DeviceMeshLease> {
                     if (!a.signed_in) return std::nullopt;
                     return a.lease;
                   })
                   .value_or(std::nullopt);
  if (lease) wevi_zivara::cloud::set_active_cloud_lease(std::move(lease));
}

std::string_view official_cloud_api_base() { return wevi_proto::cloud::BUILTIN_PUBLIC_API_BASE; }

std::string active_cloud_base_url(const ZivaraAppState& state) {
  auto url = state.account
                 .read([](const AccountSessionView& a) -> std::optional<std::string> {
                   if (a.cloud_url && !wevi_proto::unicode::trim_white_space(*a.cloud_url).empty()) return a.cloud_url;
                   return std::nullopt;
                 })
                 .value_or(std::nullopt);
  return url ? std::move(*url) : std::string(official_cloud_api_base());
}

}  // namespace wevi_zivara_app_lib::commands
