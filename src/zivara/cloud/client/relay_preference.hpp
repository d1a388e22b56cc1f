#pragma once
// PREFER_OFFICIAL_RELAY_ONLY: the user's choice to reach hosts through the
// official relays only, consulted when a relay session is opened. Set from
// "ui_preferences.json" at start-up and by the preference command.
#include <atomic>

namespace wevi_zivara::cloud {

std::atomic<bool>& prefer_official_relay_only();

}  // namespace wevi_zivara::cloud
