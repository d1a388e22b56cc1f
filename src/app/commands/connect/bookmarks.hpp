#pragma once
// The saved host bookmarks as the UI sees them. The UI never receives a
// bookmark's PIN: each bookmark is answered with `has_security_pin` in the
// PIN's place (the list in memory holds it opened; only "hosts.json" holds
// it, sealed). Both commands run on the UI thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "proto/json/decl.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace wevi_zivara_app_lib::commands {

// JSON keys in this order; the key is left out when absent.
struct SavedBookmarkView {
  std::string host_id;
  std::string host_name;
  std::string addr;
  bool has_security_pin = false;  // a PIN that is not blank
  std::optional<std::string> host_identity_pubkey_hex;
  friend bool operator==(const SavedBookmarkView&, const SavedBookmarkView&) = default;
};
WEVI_JSON_RECORD(SavedBookmarkView);

SavedBookmarkView bookmark_view(const wevi_zivara::vault::SavedHostBookmark& b);

// The bookmarks in saved order; empty when their lock is poisoned.
std::vector<SavedBookmarkView> list_saved_bookmarks(const ZivaraAppState& state);

// Both arguments trimmed; absent, null or blank counts as not given. Under
// the bookmarks' write lock (poisoned: nothing changes, empty answer): every
// bookmark whose `host_id` equals the given host id or whose `addr` equals
// the given address goes; for each of them with a non-blank host id, and for
// the given host id itself, the pinned host key, the session lease and the
// MCP binding are forgotten. The list is then saved (a failed write is not
// reported) and what remains answered. A removed bookmark's connected client
// stays connected.
std::vector<SavedBookmarkView> remove_saved_bookmark(std::optional<std::string_view> host_id,
                                                     std::optional<std::string_view> addr, ZivaraAppState& state);

}  // namespace wevi_zivara_app_lib::commands
