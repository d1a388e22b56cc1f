// Trust, scopes and permission gates; the file operations behind the shield.
#include "app/agent_host/backend.hpp"
#include "app/desktop_host/desktop.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/pty/session_manager.hpp"
#include "zivara/server/welcome.hpp"
#include "zivara/trust_stores/security_audit.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara_app_lib::agent_host {

namespace uni = wevi_proto::unicode;

namespace {
// Converts to both HostStatus and HostResult, because a std::unexpected holding a string fits any
// std::expected with that error type. One helper therefore serves every return type in these
// gates.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }
}  // namespace

// Built anew on each call: id and system are fixed, but the name is read at that moment, so a
// renamed host shows its new name at the next request.
srv::HostIdentity LocalAgentHostBackend::host_identity() { return {host_id_, current_host_name(), host_os_}; }

// A poisoned lock and an unbound host both come out as none. Callers cannot tell them apart and
// take the stricter path for both.
std::optional<std::string> LocalAgentHostBackend::bound_account_user_id() {
  return bound_user_id_.read([](const auto& u) { return u; }).value_or(std::nullopt);
}

// The key the cloud client holds (fetched by the mesh agent, or loaded from
// the data directory); none until then, so that no lease admits anyone.
std::optional<std::string> LocalAgentHostBackend::trusted_cloud_authority_pubkey() {
  return wevi_zivara::cloud::trusted_cloud_authority_pubkey();
}

// True means that the controller must still prove itself. The only way to false is a non-empty
// account id equal to the bound one. The two unnamed flags are ignored, so a LAN link earns no
// exemption. With "u42" bound, " u42 " is let through, while "U42", an empty id or any id on an
// unbound host is not.
bool LocalAgentHostBackend::requires_verification_for(std::optional<std::string_view> account_user_id, bool, bool) {
  if (require_verify_for_same_account) return true;
  const std::string_view id = uni::trim_white_space(account_user_id.value_or(""));
  // Must come before the comparison: an empty id would otherwise equal an empty bound id and pass
  // without proof.
  if (id.empty()) return true;
  const auto bound = bound_account_user_id();
  if (!bound) return true;
  // A bound id with this prefix gives no exemption even when both sides match exactly: "private:a"
  // against "private:a" still has to verify.
  if (bound->size() >= 8 && bound->starts_with("private:")) return true;
  return *bound != id;
}

std::optional<wevi_proto::TrustedControllerEntry> LocalAgentHostBackend::verify_trusted_controller(
    std::string_view pubkey_hex) {
  // With the strict switch on, a remembered key does not replace verification. The vault is not
  // asked and keeps its entries, so they count again once the switch is off.
  if (require_verify_for_same_account) return std::nullopt;
  return trusted_->verify_and_touch(pubkey_hex, now_ms());
}

std::optional<wevi_proto::TrustedControllerEntry> LocalAgentHostBackend::enroll_trusted_controller(
    std::string_view client_id, std::string_view pubkey_hex, std::string_view client_name,
    std::string_view client_platform) {
  // While trust is not honoured, none is given out either; otherwise a controller enrolled now
  // would skip verification as soon as the switch is turned off.
  if (require_verify_for_same_account) return std::nullopt;
  // The labels are the controller's own words and end up in the audit log and the windows, hence
  // the cleaning. The key goes in as received, since the vault has to recognise it later. The
  // scope argument is left empty; what was really granted is read back from the entry below.
  auto entry =
      trusted_->enroll(sanitize_controller_label(client_id), pubkey_hex, sanitize_controller_label(client_name),
                       sanitize_controller_label(client_platform), {}, now_ms());
  if (!entry) return std::nullopt;
  // Joins with a comma before each scope but the first: "a" and "b" become "a,b", and an empty
  // list stays an empty string.
  std::string scopes;
  for (const auto& s : entry->allowed_scopes) scopes += (scopes.empty() ? "" : ",") + s;
  audit("trusted_controller_enrolled", entry->controller_id,
        "client=" + entry->display_name + " platform=" + entry->platform + " fp=" + entry->pubkey_fingerprint +
            " scopes=" + scopes);
  notify_guard_ui_changed();  // an open settings window lists it
  return entry;
}

// The terminal switch is tested before any trust entry, so not even the "*" scope opens a terminal
// while hosting is paused or the terminal is turned off.
srv::HostStatus LocalAgentHostBackend::check_controller_scope(std::optional<std::string_view> pubkey_hex,
                                                              std::string_view scope) {
  if (scope == "terminal_exec" && (shield_paused || !is_desktop_os() || !allow_zivara_terminal))
    return refuse("TERMINAL_DISABLED: 被控端已关闭远程终端访问权限");
  if (pubkey_hex) {
    // Asks the vault directly and not through verify_trusted_controller. A known key is thus held
    // to its scopes even when the strict switch makes that method return none.
    if (auto entry = trusted_->verify_and_touch(*pubkey_hex, now_ms())) {
      for (const auto& s : entry->allowed_scopes)
        if (s == "*" || s == scope) return {};
      // Also reached by an entry with no scopes at all, which therefore permits nothing.
      return refuse("SCOPE_DENIED: 当前主控设备未获授 [" + std::string(scope) +
                    "] 能力范围，请在被控端安全中心重新授权");
    }
  }
  // Reached without a key or without an active entry: there is no scope list to hold the caller
  // to. Success here is no proof of trust.
  return {};
}

// Every event is audited, but only a lock refreshes the windows. A failed PIN whose detail ends in
// " locked_s=0" started none. A detail ending in " locked_s=60" does refresh, because the equals
// sign is part of the match and a final 0 alone is not enough.
void LocalAgentHostBackend::on_security_event(std::string_view event, std::string_view session_id,
                                              std::string_view detail) {
  audit(event, session_id, detail);
  // The host's windows show a lock on PIN checks as it starts.
  if (event == "auth_brute_force_locked" || (event == "auth_pin_failed" && !detail.ends_with(" locked_s=0")))
    notify_guard_ui_changed();
}

std::optional<srv::ConnectionRefusal> LocalAgentHostBackend::check_connection_allowed() {
  if (shield_paused) return srv::ConnectionRefusal{"agent_shield_paused", "被控端当前未开启远程被控"};
  return std::nullopt;
}

srv::HostStatus LocalAgentHostBackend::check_mcp_permission(bool mcp_origin, std::string_view scope) {
  // Pause and staging refusal come before the origin test, so they bind ordinary controllers as
  // well. Moving the origin test up would let non-MCP requests past both.
  if (shield_paused) return refuse("AGENT_SHIELD_PAUSED: remote hosting is currently paused on the controlled host");
  if (scope == "file_write" && staging_refusal_) return refuse(*staging_refusal_);
  if (!mcp_origin) return {};
  if (!mcp_allowed)
    return refuse("MCP_SCOPE_DENIED: AI MCP control is disabled in Settings & security on the controlled host");
  // Starts as refused, so a scope without a branch below is denied. A new MCP scope needs its own
  // switch and branch; "terminal" and "terminal_exec" share one.
  bool on = false;
  if (scope == "terminal" || scope == "terminal_exec")
    on = mcp_allow_terminal_exec;
  else if (scope == "file_read")
    on = mcp_allow_file_read;
  else if (scope == "file_write")
    on = mcp_allow_file_write;
  else if (scope == "screen_capture")
    on = mcp_allow_screen_capture;
  else if (scope == "gui_input")
    on = mcp_allow_gui_input;
  if (on) return {};
  return refuse("MCP_SCOPE_DENIED: scope '" + std::string(scope) + "' is not granted on the controlled host");
}

// The same three conditions as the terminal test in check_controller_scope. Change them together,
// or the host would announce a terminal that it then refuses.
bool LocalAgentHostBackend::allows_zivara_terminal() {
  return !shield_paused && is_desktop_os() && allow_zivara_terminal;
}

srv::HostLockState LocalAgentHostBackend::query_host_lock_state(std::string_view) {
  if (!is_desktop_os()) return {};
  const std::optional<bool> locked = desktop().query_session_lock_state();
  // The first value says whether the desktop could tell, the second is the answer. No answer gives
  // {false, false}, which must not be read as "unlocked"; a known lock gives {true, true}.
  return {locked.has_value(), locked.value_or(false)};
}

// Blank input is turned away before the credential check is called. The last flag is ignored: this
// answers whether the PIN or access code is right and does not unlock the desktop.
bool LocalAgentHostBackend::verify_terminal_lock_credential(std::string_view, std::string_view credential, bool) {
  const std::string_view t = uni::trim_white_space(credential);
  return !t.empty() && verify_pin_or_token(t);
}

srv::HostResult<std::string> LocalAgentHostBackend::open_local_terminal_co_view(std::string_view,
                                                                                std::string_view term_id) {
  if (!is_desktop_os()) return refuse("PLATFORM_CAP_UNSUPPORTED: local terminal co-viewing requires a desktop host");
  return pty_manager_->open_local_co_view(term_id);
}

// Points into the backend's own field: the caller neither frees it nor keeps it longer than the
// backend, and must expect null when there is no identity.
const wevi_zivara::e2ee::HostIdentityKeypair* LocalAgentHostBackend::host_identity_keypair() {
  return host_identity_ ? &*host_identity_ : nullptr;
}

wevi_zivara::pty::PtySessionManager* LocalAgentHostBackend::pty_manager() {
  return is_desktop_os() ? pty_manager_.get() : nullptr;
}

std::vector<wevi_proto::TrustedControllerEntry> LocalAgentHostBackend::list_trusted_controllers() {
  return trusted_->list_active(now_ms());
}

std::size_t LocalAgentHostBackend::clear_trusted_controllers() {
  auto keys = trusted_->clear_all(now_ms());
  // Counted before the list is moved into end_sessions_of; afterwards `keys` has no dependable
  // size for the audit line and the result.
  const std::size_t removed = keys.size();
  if (removed == 0) return 0;
  // The epoch moves before the sessions are ended, so that a controller that loses its session
  // cannot come back on a reconnect ticket from before. revoke_trusted_controller keeps the same
  // order.
  wevi_zivara::server::bump_host_reconnect_epoch();
  end_sessions_of(std::move(keys));
  audit("trusted_controllers_cleared", "local_ui", "count=" + std::to_string(removed));
  notify_guard_ui_changed();
  return removed;
}

bool LocalAgentHostBackend::revoke_trusted_controller(std::string_view controller_id_or_pubkey) {
  const std::string_view t = uni::trim_white_space(controller_id_or_pubkey);
  auto keys = trusted_->revoke(t, now_ms());
  // No match leaves everything as it was. Raising the epoch here would cost every other controller
  // its reconnect ticket because of a mistyped id.
  if (keys.empty()) return false;
  wevi_zivara::server::bump_host_reconnect_epoch();
  end_sessions_of(std::move(keys));
  audit("trusted_controller_revoked", "local_ui", "target=" + sanitize_controller_label(t));
  notify_guard_ui_changed();
  return true;
}

// A controller no longer trusted keeps no session it holds: the host server ends each one
// whose key is revoked at its next pass.
void LocalAgentHostBackend::end_sessions_of(std::vector<std::string> keys) {
  (void)revoked_keys_.with([&](std::vector<std::string>& revoked) {
    for (auto& k : keys) revoked.push_back(std::move(k));
    // Set under the lock and from the list's real length, so count and list agree. If the lock is
    // poisoned the whole step is skipped and the count stays put as well.
    controller_revocations_ = revoked.size();
  });
}

std::uint64_t LocalAgentHostBackend::controller_revocations() { return controller_revocations_; }

// `since` is a count taken earlier, and doubles as the index of the first key the caller has not
// seen. With since = 2 and three revocations only index 2 is compared; with since = 3 the answer
// is false without taking the lock.
bool LocalAgentHostBackend::controller_revoked_since(std::string_view controller_pubkey_hex, std::uint64_t since) {
  if (controller_revocations_ == since) return false;
  // The caller's key is trimmed and lower-cased, while the listed keys are compared just as the
  // vault returned them. They match only if the vault uses that same form.
  const std::string key = wevi_zivara::vault_stores::trimmed_ascii_lower(controller_pubkey_hex);
  return revoked_keys_
      .with([&](const std::vector<std::string>& revoked) {
        // Starting at 0 instead would end the session of a controller that was revoked earlier and
        // has since been trusted again.
        for (std::size_t i = since; i < revoked.size(); ++i)
          if (revoked[i] == key) return true;
        return false;
      })
      .value_or(false);
}

// ---------------------------------------------------------------- files

FileSandbox LocalAgentHostBackend::file_sandbox() {
  // Put together for each operation from the current scope and environment, so a changed scope
  // applies to the next file request without a restart. Keeping a sandbox across requests would
  // lose that.
  return FileSandbox{current_filesystem_scope(), host_os_, state_dir_, staging_dir_, current_env()};
}

FileResult<ResolvedHostPath> LocalAgentHostBackend::resolve_agent_file_path_inner(std::optional<std::string_view> path,
                                                                                  bool no_follow_final) {
  return resolve_agent_file_path(file_sandbox(), path, no_follow_final);
}

std::filesystem::path LocalAgentHostBackend::staging_dir() { return staging_dir_; }

srv::HostResult<std::string> LocalAgentHostBackend::push_staged_file(std::string_view target_id,
                                                                     const std::filesystem::path& staged,
                                                                     std::string_view file_name) {
  return push_staged_file_to(target_id, staged, file_name, std::nullopt);
}

// As in the other file operations, the pause is tested before the sandbox is built, so a paused
// host does not touch the disk. The target id is ignored: every target shares this computer's
// files.
srv::HostResult<std::string> LocalAgentHostBackend::push_staged_file_to(std::string_view,
                                                                        const std::filesystem::path& staged,
                                                                        std::string_view file_name,
                                                                        std::optional<std::string_view> destination) {
  if (shield_paused) return refuse(std::string(kShieldPaused));
  return agent_host::push_staged_file_to(file_sandbox(), staged, file_name, destination);
}

srv::HostResult<wevi_proto::ZivaraFilesListing> LocalAgentHostBackend::list_zivara_files(
    std::string_view target_id, std::optional<std::string_view> path) {
  if (shield_paused) return refuse(std::string(kShieldPaused));
  auto listing = agent_host::list_zivara_files(file_sandbox(), path);
  // The error has to leave here, because the lines below move the parts out of the listing and may
  // do so only when there is one.
  if (!listing) return std::unexpected(listing.error());
  return wevi_proto::ZivaraFilesListing{std::string(target_id), std::move(listing->current_path),
                                        std::move(listing->parent_path), std::move(listing->entries)};
}

srv::HostStatus LocalAgentHostBackend::create_zivara_dir(std::string_view, std::string_view path) {
  if (shield_paused) return refuse(std::string(kShieldPaused));
  return agent_host::create_zivara_dir(file_sandbox(), path);
}

srv::HostStatus LocalAgentHostBackend::delete_zivara_file(std::string_view, std::string_view path) {
  if (shield_paused) return refuse(std::string(kShieldPaused));
  return agent_host::delete_zivara_file(file_sandbox(), path);
}

// Two layers again: an error means that the request was refused or failed, while a success holding
// none is a valid answer that carries no entry.
srv::HostResult<std::optional<wevi_proto::ZivaraFileEntry>> LocalAgentHostBackend::stat_zivara_file(
    std::string_view, std::string_view path) {
  if (shield_paused) return refuse(std::string(kShieldPaused));
  return agent_host::stat_zivara_file(file_sandbox(), path);
}

srv::HostResult<srv::StagedDownload> LocalAgentHostBackend::stage_zivara_file_for_download(std::string_view,
                                                                                           std::string_view path) {
  if (shield_paused) return refuse(std::string(kShieldPaused));
  auto d = agent_host::stage_zivara_file_for_download(file_sandbox(), path);
  if (!d) return std::unexpected(d.error());
  // The last field has to be carried over: it tells the receiver whether `host_path` is to be
  // deleted after the transfer or is a file that must stay.
  return srv::StagedDownload{d->host_path, d->file_name, d->remove_after_transfer};
}

}  // namespace wevi_zivara_app_lib::agent_host
