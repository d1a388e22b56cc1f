#pragma once
// What the connection commands share of the signed-in account: the cloud
// layer's process-wide active lease, filled from the account before every
// connect so that the connect's hello carries it, and the cloud API base the
// account uses.
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

// The cloud API base when the account names none.
std::string_view official_cloud_api_base();

// When the cloud layer holds no active lease and the account is signed in
// with a lease, a copy of that lease becomes the active one. Never replaces
// or clears an active lease; a poisoned account lock reads as no lease.
void ensure_active_cloud_lease_synced(ZivaraAppState& state);

// The account's `cloud_url` as it stands when it is not blank, else (also for
// a poisoned account lock) the official cloud API base.
std::string active_cloud_base_url(const ZivaraAppState& state);

}  // namespace wevi_zivara_app_lib::commands
