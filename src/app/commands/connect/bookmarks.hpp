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

// What removing by host id and address does to a bookmark list: the
// arguments trimmed (absent, null or blank: not given); a bookmark goes when
// its `host_id` equals the given host id or its `addr` the given address
// (exact); the others keep their order. `forget`: the stored host id of each
// bookmark that goes and is not blank, then the given host id. The PIN of
// each bookmark that goes is wiped.
struct BookmarkRemoval {
  std::vector<wevi_zivara::vault::SavedHostBookmark> kept;
  std::vector<std::string> forget;
};
BookmarkRemoval plan_bookmark_removal(std::vector<wevi_zivara::vault::SavedHostBookmark> list,
                                      std::optional<std::string_view> host_id, std::optional<std::string_view> addr);

// The removal planned above, under
// the bookmarks' write lock (poisoned: nothing changes, empty answer): for
// each host id to forget, its pinned host key, session lease and MCP binding
// are forgotten; the list that remains is saved (a failed write is not
// reported) and answered. A removed bookmark's connected client stays
// connected.
std::vector<SavedBookmarkView> remove_saved_bookmark(std::optional<std::string_view> host_id,
                                                     std::optional<std::string_view> addr, ZivaraAppState& state);

}  // namespace wevi_zivara_app_lib::commands
