// What the connection commands share of the signed-in account: the cloud
// layer's process-wide active lease, kept in step with the account so that a
// connect's hello can carry it, and the cloud API base the account uses.
#pragma once

#include <string>
#include <string_view>

#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

// With no active lease, a signed-in account's lease becomes the active one;
// an active lease is never replaced or cleared. A poisoned account lock
// counts as no lease. Never fails.
void ensure_active_cloud_lease_synced(ZivaraAppState& state);

// The cloud API base when the account names none.
std::string_view official_cloud_api_base();

// The account's `cloud_url` as it stands when it is not blank, else (also for
// a poisoned account lock) the official cloud API base.
std::string active_cloud_base_url(const ZivaraAppState& state);

}  // namespace wevi_zivara_app_lib::commands
