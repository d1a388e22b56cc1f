#include "app/commands/connect/bookmarks.hpp"

#include "app/commands/connect/pipeline.hpp"
#include "app/commands/connection_commands.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"

namespace wevi_zivara_app_lib::commands {

WEVI_JSON_RECORD_IMPL(SavedBookmarkView, "SavedBookmarkView", wevi_proto::json::Positional::No,
                      wevi_proto::json::required("host_id", &SavedBookmarkView::host_id),
                      wevi_proto::json::required("host_name", &SavedBookmarkView::host_name),
                      wevi_proto::json::required("addr", &SavedBookmarkView::addr),
                      wevi_proto::json::required("has_security_pin", &SavedBookmarkView::has_security_pin),
                      wevi_proto::json::optional("host_identity_pubkey_hex",
                                                 &SavedBookmarkView::host_identity_pubkey_hex,
                                                 wevi_proto::json::Emit::OmitIfAbsent))

namespace {

using Bookmarks = std::vector<wevi_zivara::vault::SavedHostBookmark>;

std::vector<SavedBookmarkView> views_of(const Bookmarks& list) {
  std::vector<SavedBookmarkView> out;
  out.reserve(list.size());
  for (const auto& b : list) out.push_back(bookmark_view(b));
  return out;
}

std::optional<std::string> given(std::optional<std::string_view> arg) {
  if (!arg) return std::nullopt;
  const std::string_view t = wevi_proto::unicode::trim_white_space(*arg);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void forget_host(ZivaraAppState& state, const std::string& host_id) {
  wevi_zivara::e2ee::remove_global_pinned_host_key(host_id);
  state.remove_authorized_session_lease(host_id);
  unmark_mcp_host_bound(state, host_id);
}

}  // namespace

SavedBookmarkView bookmark_view(const wevi_zivara::vault::SavedHostBookmark& b) {
  const bool pin = b.security_pin && !wevi_proto::unicode::trim_white_space(*b.security_pin).empty();
  return {b.host_id, b.host_name, b.addr, pin, b.host_identity_pubkey_hex};
}

std::vector<SavedBookmarkView> list_saved_bookmarks(const ZivaraAppState& state) {
  return state.bookmarks.read([](const Bookmarks& list) { return views_of(list); })
      .value_or(std::vector<SavedBookmarkView>{});
}

BookmarkRemoval plan_bookmark_removal(Bookmarks list, std::optional<std::string_view> host_id,
                                      std::optional<std::string_view> addr) {
  const auto id = given(host_id);
  const auto address = given(addr);
  BookmarkRemoval out;
  for (auto& b : list) {
    if ((id && b.host_id == *id) || (address && b.addr == *address)) {
      if (!wevi_proto::unicode::trim_white_space(b.host_id).empty()) out.forget.push_back(b.host_id);
      wipe_pin(b.security_pin);  // the only copy of the removed bookmark's PIN
    } else {
      out.kept.push_back(std::move(b));
    }
  }
  if (id) out.forget.push_back(*id);
  return out;
}

std::vector<SavedBookmarkView> remove_saved_bookmark(std::optional<std::string_view> host_id,
                                                     std::optional<std::string_view> addr, ZivaraAppState& state) {
  return state.bookmarks
      .with([&](Bookmarks& list) {
        BookmarkRemoval plan = plan_bookmark_removal(std::move(list), host_id, addr);
        for (const std::string& id : plan.forget) forget_host(state, id);
        list = std::move(plan.kept);
        wevi_zivara::vault::save_saved_host_bookmarks(state.data_dir, list);
        return views_of(list);
      })
      .value_or(std::vector<SavedBookmarkView>{});
}

}  // namespace wevi_zivara_app_lib::commands
