// The cloud layer's process-wide active lease, kept in step with the
// signed-in account so that a connect's hello can carry it.
#pragma once

#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

// With no active lease, a signed-in account's lease becomes the active one;
// an active lease is never replaced or cleared. A poisoned account lock
// counts as no lease. Never fails.
void ensure_active_cloud_lease_synced(ZivaraAppState& state);

}  // namespace wevi_zivara_app_lib::commands
