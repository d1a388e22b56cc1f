#include "app/commands/connect/cloud_lease.hpp"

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

}  // namespace wevi_zivara_app_lib::commands
