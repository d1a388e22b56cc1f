// The application's one shared state (`ZivaraAppState`): the data directory
// and device identity, the registry of connected controller clients, the
// per-host connect locks, session leases and staged PINs, window stream
// bindings, the account record, the local host backend, the cloud mesh
// agent, and the slots other parts fill later. Built once at start-up by
// `with_data_dir_opts` and shared by reference with every IPC command,
// window handler and background task.
//
// Every changing field sits behind its own poison-aware lock or is atomic; a
// lock is held only for one map operation or copy, never across a wait, and
// no operation holds two at once. A poisoned lock never crashes: `get_client`
// reports it, `connect_lock_for` hands out an unshared lock, every other
// operation treats it as empty and leaves the data alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/agent_host/backend.hpp"
#include "app/state/account.hpp"
#include "app/state/connect_lock.hpp"
#include "app/state/device_name.hpp"
#include "app/state/leases.hpp"
#include "app/state/window_streams.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/url/launch_uri.hpp"
#include "zivara/client/registry.hpp"
#include "zivara/cloud/agent/mesh_handle.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/client/update_check.hpp"
#include "zivara/frame_ws/tickets.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace wevi_zivara::mcp_core {
class McpAdapterEngine;
}
namespace wevi_zivara_app_lib::qr_login {
struct ActiveDesktopQrChallenge;
}

namespace wevi_zivara_app_lib {

// A host's silent-upgrade back-off, kept by the connection commands: when
// the next relay-to-direct attempt may run, the failed attempts since the
// record was made, and the throttle of the session's UDP fast-path rebinds.
struct SilentUpgradeBackoffState {
  wevi_zivara::rt::MonoTime next_attempt_at{};
  std::optional<wevi_zivara::rt::MonoTime> last_udp_rebind_at;
  std::uint32_t failures = 0;     // saturating
  std::uint32_t udp_rebinds = 0;  // saturating; 0 again once the fast path is seen up
};

// The last update check: the base it asked, the display version then, its
// answer and when it came (monotonic).
struct LastAppUpdateCheck {
  std::string base_url;
  std::string display_version;
  wevi_zivara::cloud::AppUpdateCheckView view;
  wevi_zivara::rt::MonoTime checked_at{};
};

// What the constructor takes besides the data directory; tests pass their own.
struct AppStateOptions {
  const wevi_zivara::rt::Clock* clock = &wevi_zivara::rt::system_clock();
  DeviceNameSources device_names = DeviceNameSources::system();
  agent_host::AgentHostOptions host_options{};
};

class ZivaraAppState {
 public:
  using Clients = wevi_zivara::client::ClientRegistry;
  using ClientPtr = std::shared_ptr<wevi_zivara::client::WrpZivaraClient>;

  // Never fails: every file or service problem falls back (fresh device id,
  // signed-out account, default preferences, an in-memory host key).
  // `start_cloud_agent` false (the MCP stdio bridge, tests) starts no mesh
  // agent for a stored session.
  static std::shared_ptr<ZivaraAppState> with_data_dir_opts(const std::filesystem::path& data_dir,
                                                            bool start_cloud_agent, AppStateOptions options = {});

  ZivaraAppState(const ZivaraAppState&) = delete;
  ZivaraAppState& operator=(const ZivaraAppState&) = delete;

  // Every connect, reconnect and silent-upgrade path to `host_id` (exactly as
  // given) holds this lock for its whole run. The same lock for the same id
  // for the process's life; an unshared one when the map's lock is poisoned.
  std::shared_ptr<ConnectLock> connect_lock_for(std::string_view host_id);
  // Forgets the trimmed host's back-off entry.
  void clear_silent_upgrade_backoff(std::string_view host_id);

  // ---- session leases and staged PINs (leases.cpp)
  void record_authorized_session_lease(const wevi_zivara::client::WrpZivaraClient& client,
                                       std::optional<std::string> addr,
                                       std::optional<wevi_proto::cloud::MeshNodeSummary> node,
                                       std::optional<std::string> peer_code, std::optional<std::string> pin);
  std::optional<AuthorizedSessionLease> lookup_authorized_session_lease(std::string_view key);
  void remove_authorized_session_lease(std::string_view host_id);
  void clear_authorized_session_leases();
  std::optional<std::string> unseal_lease_pin(const AuthorizedSessionLease& lease) const;
  void stage_pending_auth_pin(std::optional<std::string_view> attempt_id, std::optional<std::string_view> host_id,
                              std::string pin);

  // ---- window stream bindings (window_streams.cpp)
  void record_window_stream(std::string_view window_label, std::string_view host_id);
  std::optional<std::string> clear_window_stream(std::string_view window_label,
                                                 std::optional<std::string_view> expected_host_id);
  void clear_all_streams_for_host(std::string_view host_id);
  bool has_any_other_window_viewing_host(WindowQuery& windows, std::string_view host_id,
                                         std::optional<std::string_view> closing_label);
  bool should_preserve_client_on_window_close(std::string_view host_id,
                                              const wevi_zivara::client::WrpZivaraClient& client);
  // Drops the window's stream binding and its remote window record; none when it had
  // neither a record with a host nor a binding.
  std::optional<ClosedZivaraWindow> untrack_window(WindowQuery& windows, std::string_view label);
  // Drops every stream binding of the host and every remote window record showing it: the
  // labels of those records, for their windows to be closed.
  std::vector<std::string> forget_windows_of_host(std::string_view host_id);

  // ---- the record
  const std::filesystem::path data_dir;
  const std::string device_id;
  const std::string host_pubkey_hex;
  const std::shared_ptr<Clients> clients = std::make_shared<Clients>();
  wevi_zivara::rt::Guarded<std::map<std::string, std::shared_ptr<ConnectLock>, std::less<>>> connect_locks{
      "connect_locks"};
  wevi_zivara::rt::Guarded<std::map<std::string, SilentUpgradeBackoffState, std::less<>>> silent_upgrade_backoff{
      "silent_upgrade_backoff"};
  wevi_zivara::rt::Guarded<std::map<std::string, StandaloneWindowBinding, std::less<>>> window_bindings{
      "window_bindings"};
  wevi_zivara::rt::Guarded<std::map<std::string, std::string, std::less<>>> window_streams{"window_streams"};
  const std::shared_ptr<wevi_zivara::frame_ws::FrameWsTicketStore> frame_ws_tickets;
  wevi_zivara::rt::Guarded<std::shared_ptr<wevi_zivara::mcp_core::McpAdapterEngine>> mcp_engine{"mcp_engine"};
  wevi_zivara::rt::SharedGuarded<std::vector<wevi_zivara::vault::SavedHostBookmark>> bookmarks{"bookmarks"};
  wevi_zivara::rt::SharedGuarded<std::map<std::string, AuthorizedSessionLease, std::less<>>> session_leases{
      "session_leases"};
  wevi_zivara::rt::Guarded<std::map<std::string, PendingAuthPin, std::less<>>> pending_auth_pins{"pending_auth_pins"};
  wevi_zivara::rt::SharedGuarded<AccountSessionView> account{"account"};
  wevi_zivara::rt::Guarded<std::optional<wevi_zivara::cloud::CloudMeshHandle>> cloud_mesh{"cloud_mesh"};
  wevi_zivara::rt::SharedGuarded<std::optional<wevi_zivara::cloud::StandbySelfHostedConfig>> standby_config{
      "standby_config"};
  // The running standby link: the room URL it waits at, its stop signal and
  // whether it pauses after a failed leg.
  struct StandbyLink {
    std::string room_url;
    wevi_zivara::rt::WatchSender<bool> stop;
    std::shared_ptr<std::atomic<bool>> resting;
  };
  wevi_zivara::rt::Guarded<std::optional<StandbyLink>> standby_link{"standby_link"};
  wevi_zivara::rt::Guarded<std::optional<wevi_proto::url::ZivaraAppLaunchUri>> pending_launch{"pending_launch"};
  wevi_zivara::rt::Guarded<std::vector<std::string>> pending_package_paths{"pending_package_paths"};
  std::shared_ptr<agent_host::LocalAgentHostBackend> agent_host;
  wevi_zivara::rt::SharedGuarded<std::optional<LastAppUpdateCheck>> last_app_update_check{"last_app_update_check"};
  // The QR sign-in's one challenge (app/qr_login), shared with its listener.
  const std::shared_ptr<wevi_zivara::rt::Guarded<std::shared_ptr<qr_login::ActiveDesktopQrChallenge>>>
      desktop_qr_challenge =
          std::make_shared<wevi_zivara::rt::Guarded<std::shared_ptr<qr_login::ActiveDesktopQrChallenge>>>(
              "desktop_qr_challenge");

  // The LAN fingerprint last seen (start-up, then each network reset); 0:
  // none known.
  std::atomic<std::uint64_t> last_lan_fingerprint{0};
  // Counts activations and sign-outs, so that work begun for one account
  // (a session refresh in flight) can tell it was replaced meanwhile.
  std::atomic<std::uint64_t> account_generation{0};
  std::atomic<std::uint16_t> frame_ws_port{0};
  std::atomic<std::uint16_t> mcp_http_port{0};

  const wevi_zivara::rt::Clock& clock() const { return *clock_; }

 private:
  struct Built;
  ZivaraAppState(Built b, const wevi_zivara::rt::Clock* clock);
  std::uint64_t now_ms() const { return clock_->unix_millis(); }

  const wevi_zivara::rt::Clock* clock_;
};

// The connected client registered under `host_id` exactly as given; "host
// '<id>' is not connected", "host '<id>' disconnected" (a client whose
// session ended, or whose host kicked it while its connection is still
// closing; its local port forwards are then closed; it is removed, unless
// its host kicked it: that one is left to the sweep of
// `evict_kicked_zivara_hosts`), or "clients lock poisoned".
std::expected<ZivaraAppState::ClientPtr, std::string> get_client(const ZivaraAppState& state, std::string_view host_id);

// A new device id: "wcremote-" and the first 12 hex digits of a random
// version-4 UUID.
std::string new_device_id();

}  // namespace wevi_zivara_app_lib
