// `LocalAgentHostBackend`: this computer as a controlled host. It implements the
// host server's `ZivaraHostBackend` and offers the application its settings,
// PIN, access code, approvals and trust operations.
//
// One per process, created with `create` and shared. Every field is immutable,
// atomic or behind its own lock (never two held at once); a poisoned lock
// makes readers use their fallback and writers skip. Hosting is paused
// (`shield_paused`) until the listener starts. Secrets: the PIN and the access
// code are compared in constant time and never reach a log, an audit detail,
// an error text or a debug form; only `status_view` shows the live code.
//
// Sessions, targets, frames and input go to the Linux desktop platform
// (`sessions.cpp`, `targets.cpp`, `slots.cpp`); `hosting.cpp` starts and stops
// the listener and the LAN responder and runs the emergency stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_files/file_ops.hpp"
#include "app/agent_host/hooks.hpp"
#include "app/agent_host/settings.hpp"
#include "app/agent_host/token.hpp"
#include "app/agent_host/video_units.hpp"
#include "app/agent_host/views.hpp"
#include "app/desktop_input/input_model.hpp"
#include "proto/target/beacon.hpp"
#include "proto/target/mcp_caps.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/pty/platform_pty.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/server/backend.hpp"
#include "zivara/trust_stores/trusted_vault.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {
// Forward declarations are enough here because the header uses these four only as pointers and
// references. A source file that calls one must include its definition, as gates.cpp includes
// desktop.hpp for the lock query.
class LinuxDesktop;
class ScreenCapture;
class LinuxInput;
class CursorTracker;
}  // namespace wevi_zivara_app_lib::desktop_host::platform
namespace wevi_zivara::pty {
// Held in a shared_ptr, which takes its deleter when it is created, so destroying the field does
// not need the full type in every file that includes this header.
class PtySessionManager;
}
namespace wevi_zivara::discovery {
// Held in a unique_ptr, which does need the full type where it is destroyed. That is one reason
// why the backend's destructor is only declared in this header.
class LanDiscoveryResponderSlot;
}

namespace wevi_zivara_app_lib::agent_host {

namespace srv = wevi_zivara::server;
using desktop_host::DesktopInputState;
using desktop_host::DesktopMonitorInfo;

inline constexpr std::string_view kAgentHostLogTarget = "wevi_zivara_app_lib::agent_host";
// AgentHostOptions::approval_expiry_delay is set against this value: 30'100 ms is 100 ms longer,
// so a timer started together with a request fires once the 30'000 ms lifetime has passed and not
// just before it. Change the two together.
inline constexpr std::uint64_t kApprovalLifetimeMs = 30'000;
inline constexpr std::size_t kMaxPendingApprovals = 6;
// The file operations in gates.cpp return this as their whole error text. check_connection_allowed
// spells the same code as a literal of its own, while check_mcp_permission answers with a
// different, upper-case text, so a change here does not reach those two.
inline constexpr std::string_view kShieldPaused = "agent_shield_paused";
inline constexpr std::string_view kKickReasonCode = "kicked_by_host_user";
inline constexpr std::string_view kKickMessageText = "被控端用户已主动断开本次远程连接";
inline constexpr std::string_view kDefaultControllerName = "Wevi Controller";
inline constexpr std::string_view kAgentHomePackage = "com.wevi.agent.home";
// Like the other refusals with an upper-case start, this has a code up to the colon and words for
// a reader after it. Rewording the second half keeps the code; changing the first half changes
// what a caller can match on.
inline constexpr std::string_view kNoInputDisplay = "CAPABILITY_UNSUPPORTED: no desktop display for input";
inline constexpr std::string_view kBlackoutUnavailable =
    "CAPABILITY_UNSUPPORTED: privacy blackout is unavailable on this display";
inline constexpr std::size_t kMaxPackageHistory = 64;  // launched and installed names kept (newest)
inline constexpr std::size_t kMaxApps = 256;
inline constexpr std::uint16_t kLanDiscoveryPort = 17588;
// Anything tested only in a housekeeping round is noticed up to one period late. With 2000 ms, an
// idle limit of 6000 ms tested that way would take effect between 6000 and 8000 ms after the last
// activity.
inline constexpr std::chrono::milliseconds kHousekeepingPeriod{2000};
inline constexpr std::uint64_t kIdleCaptureStopMs = 6000;
inline constexpr std::uint64_t kIdleInputReleaseMs = 15000;
inline constexpr std::uint64_t kActivityRefreshMs = 5000;

// Default-constructed options describe normal running, and a test replaces only the parts it
// needs. The raw pointers do not own what they point to: the clock and the platform parts passed
// in must outlive the backend, which goes on using them after `create` returns.
struct AgentHostOptions {
  const wevi_zivara::rt::Clock* clock = &wevi_zivara::rt::system_clock();
  std::optional<HostEnv> env;                               // none: the process environment, read on every call
  desktop_host::platform::LinuxDesktop* desktop = nullptr;  // none: the process's desktop
  std::optional<wevi_zivara::pty::PtyHost> pty_host;        // none: the process's
  // Must stay above kApprovalLifetimeMs. With a shorter delay the timer would look at a request
  // that is still within its lifetime.
  std::chrono::milliseconds approval_expiry_delay{30'100};
  std::chrono::milliseconds housekeeping_period = kHousekeepingPeriod;  // tests shorten it
  // The platform parts (none: the process's).
  desktop_host::platform::ScreenCapture* capture = nullptr;
  desktop_host::platform::LinuxInput* input = nullptr;
  desktop_host::platform::CursorTracker* cursor = nullptr;
  // Hosting: the LAN responder (off: none is started), its UDP port and
  // broadcast address (IPv4, host order), and the listener's port mapper
  // (empty: the router port mapper).
  bool lan_discovery = true;
  std::uint16_t discovery_port = kLanDiscoveryPort;
  // All 32 bits set is IPv4's limited broadcast. Any other value must be in host order, with the
  // first octet in the top eight bits: a first octet of 10 gives 0x0A as the highest byte.
  std::uint32_t discovery_broadcast = 0xFFFFFFFFu;
  // An empty std::function converts to false, which is how "not supplied" can be told. Calling an
  // empty one throws std::bad_function_call, so it has to be tested first.
  std::function<void(std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>)> port_mapper;
};

// Pairs what the host's window shows with the channel on which the waiting connection listens.
// Erasing a slot destroys its sender, which is an outcome in itself, so a real answer must be sent
// before the slot goes.
struct PendingApprovalSlot {
  PendingControlApprovalView view;
  srv::ApprovalDecisionSender reply;  // dropping it ends the wait without an answer
};

// Items the user must grant before hosting starts; none when nothing is missing.
std::optional<std::string> validate_host_permissions(std::string_view host_os, bool screen_capture_granted,
                                                     bool input_control_granted);

// Only named here; the field that owns it is a unique_ptr, so the type must be complete where the
// backend's destructor is defined.
class DelayedTasks;

// The two entries every application list starts with.
std::vector<wevi_proto::ZivaraAppEntry> initial_app_entries();

// The constructor is private, so `create` is the way to get an object and each one is owned by a
// shared_ptr. shared_from_this depends on that: inside the constructor no owner exists yet and the
// call would throw std::bad_weak_ptr. Work that needs a pointer to the backend therefore has to
// start after construction.
class LocalAgentHostBackend final : public srv::ZivaraHostBackend,
                                    public std::enable_shared_from_this<LocalAgentHostBackend> {
 public:
  // Never fails: unreadable settings give the defaults, an unloadable identity or
  // trust store an in-memory one for this run.
  static std::shared_ptr<LocalAgentHostBackend> create(std::string host_id, std::string default_device_name,
                                                       std::string host_os, std::filesystem::path staging_dir,
                                                       std::optional<std::string> bound_user_id,
                                                       AgentHostOptions options = {});
  // Defined in a source file, because destroying `timers_` and `responder_` needs the full
  // DelayedTasks and LanDiscoveryResponderSlot types. Defaulting it here would break every file
  // that includes only this header.
  ~LocalAgentHostBackend() override;

  // Shell attachment: before it, UI refreshes and events do nothing.
  void attach_app_hooks(std::shared_ptr<AgentHostHooks> hooks);

  std::string current_host_name();
  bool has_static_pin();
  void notify_guard_ui_changed();
  // Returns a reference into the backend. It stays valid as long as the caller keeps the backend
  // alive, and needs no lock because the path does not change after construction.
  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::filesystem::path& security_settings_path() const { return settings_path_; }

  // Settings (rewrite "host_security.json" whole; serialised with each other).
  void persist_security_settings();
  void persist_security_settings_with_name(std::optional<std::string> pin, std::optional<std::string> name);
  std::string current_filesystem_scope();
  void set_security_pin(std::optional<std::string_view> pin);
  void set_security_options(std::optional<bool> dynamic_token, std::optional<bool> manual_approval,
                            std::optional<bool> same_account_verify);
  void set_host_name(std::string_view name, bool is_custom);
  void set_bound_user_id(std::optional<std::string_view> user_id);
  bool has_any_active_verification();
  AgentHostStatusView status_view();
  void rotate_dynamic_token_now();

  // Approvals.
  // The user's answer to one request; false when it is no longer open.
  bool resolve_manual_approval(std::string_view request_id, srv::ApprovalAnswer answer);
  void expire_manual_approval(std::string_view request_id);
  std::optional<PendingControlApprovalView> current_pending_approval_view();

  // Sessions and hosting.
  void disconnect_active_controllers(std::string_view reason);
  std::uint16_t start_lan_listener(std::uint16_t port);
  void stop_lan_listener();
  void emergency_stop(std::string_view reason);
  void clear_queued_audio();

  // Monitors and input.
  std::optional<DesktopMonitorInfo> resolve_desktop_monitor(std::string_view target_id);
  void release_all_held_desktop_inputs_with_force(bool force);
  std::size_t held_input_count();
  // Housekeeping rounds finished so far (each reads the clock once at its start).
  std::uint64_t housekeeping_rounds() const { return housekeeping_rounds_; }
  wevi_proto::McpTargetCapabilities current_mcp_capabilities();
  std::vector<std::string> installed_packages();
  std::optional<std::string> capture_target();

  // Trust, local side. The list drops expired entries; most recently used first.
  std::vector<wevi_proto::TrustedControllerEntry> list_trusted_controllers();
  std::size_t clear_trusted_controllers();
  // Accepts either the controller's id or its public key, with white space around it ignored.
  // False means that nothing matched, and then no session, ticket or audit entry is touched.
  bool revoke_trusted_controller(std::string_view controller_id_or_pubkey);

  // The sandbox.
  FileSandbox file_sandbox();
  FileResult<ResolvedHostPath> resolve_agent_file_path_inner(std::optional<std::string_view> path,
                                                             bool no_follow_final);

  // Switches the application writes directly (then persists).
  std::atomic<bool> dynamic_token_enabled{true}, manual_approval_enabled{true}, require_verify_for_same_account{false},
      hosting_remembered{false}, remember_hosting_state{true}, close_to_tray{true}, silent_autostart{true},
      allow_zivara_terminal{true}, mcp_allowed{false}, mcp_allow_terminal_exec{true}, mcp_allow_file_read{true},
      mcp_allow_file_write{false}, mcp_allow_screen_capture{false}, mcp_allow_gui_input{false},
      self_hosted_security_enforced{false}, shield_paused{true}, privacy_blackout{false};
  std::atomic<std::uint16_t> wrp_port{0};
  std::atomic<std::uint32_t> target_fps{60}, max_video_height{0};
  std::atomic<bool> prefer_h264{true}, prefer_hevc{false};

  // ---- ZivaraHostBackend
  srv::HostIdentity host_identity() override;
  bool requires_pin() override;
  bool verify_pin(std::optional<std::string_view> candidate) override;
  std::optional<std::string> bound_account_user_id() override;
  std::optional<std::string> trusted_cloud_authority_pubkey() override;
  std::filesystem::path staging_dir() override;
  std::vector<wevi_proto::ZivaraTargetSummary> list_targets() override;
  srv::HostStatus start_target(std::string_view) override;
  srv::HostStatus stop_target(std::string_view) override;
  srv::HostStatus clone_target(std::string_view, std::optional<std::string_view>) override;
  srv::HostResult<std::vector<wevi_proto::ZivaraAppEntry>> list_apps(std::string_view) override;
  srv::HostResult<std::string> launch_app(std::string_view, std::string_view, bool,
                                          std::optional<std::string_view>) override;
  srv::HostResult<srv::InstalledPackage> install_staged_package(std::string_view, const std::filesystem::path&,
                                                                bool) override;
  srv::HostResult<std::string> push_staged_file(std::string_view target_id, const std::filesystem::path& staged,
                                                std::string_view file_name) override;
  srv::HostResult<std::string> push_staged_file_to(std::string_view target_id, const std::filesystem::path& staged,
                                                   std::string_view file_name,
                                                   std::optional<std::string_view> destination_dir) override;
  srv::HostResult<wevi_proto::ZivaraFilesListing> list_zivara_files(std::string_view target_id,
                                                                    std::optional<std::string_view> path) override;
  srv::HostStatus create_zivara_dir(std::string_view target_id, std::string_view path) override;
  srv::HostStatus delete_zivara_file(std::string_view target_id, std::string_view path) override;
  srv::HostResult<std::optional<wevi_proto::ZivaraFileEntry>> stat_zivara_file(std::string_view target_id,
                                                                               std::string_view path) override;
  srv::HostResult<srv::StagedDownload> stage_zivara_file_for_download(std::string_view target_id,
                                                                      std::string_view path) override;
  srv::HostStatus set_blackout_keepawake(std::string_view, bool) override;
  srv::HostResult<std::string> get_clipboard(std::string_view) override;
  srv::HostStatus set_clipboard(std::string_view, std::string_view) override;
  std::optional<std::uint32_t> latest_frame_seq(std::string_view) override;
  std::optional<srv::HostRgbaFrame> latest_rgba_frame(std::string_view) override;
  std::optional<std::vector<wevi_proto::wire::PixelRect>> changed_rects(std::string_view, std::uint64_t since_picture,
                                                                        std::uint64_t picture) override;
  bool has_native_h264_ring(std::string_view) override;
  std::optional<srv::HostVideoFrame> latest_h264_frame(std::string_view, std::uint32_t) override;
  void request_h264_keyframe(std::string_view) override;
  void set_h264_bitrate(std::string_view, std::uint32_t) override;
  void set_h264_fps(std::string_view, std::uint32_t) override;
  void set_h264_max_height(std::string_view, std::uint32_t) override;
  void set_preferred_stream_h264(std::string_view, bool) override;
  void set_preferred_stream_hevc(std::string_view, bool) override;
  wevi_zivara::rt::WatchCore* frame_notify() override;
  std::uint64_t targets_topology_epoch() override;
  std::optional<std::uint32_t> last_capture_tenths_ms(std::string_view) override;
  std::optional<srv::HostVideoFrame> latest_video_frame(std::string_view, std::uint32_t) override;
  std::optional<srv::HostCursorShape> latest_cursor_shape(std::string_view) override;
  std::optional<srv::HostAudioFrame> next_audio_frame(std::string_view, std::uint32_t) override;
  srv::HostResult<std::string> send_key_combo(std::string_view, std::string_view) override;
  bool requires_verification_for(std::optional<std::string_view> account_user_id, bool private_or_self_hosted,
                                 bool lan_link) override;
  std::optional<wevi_proto::TrustedControllerEntry> verify_trusted_controller(std::string_view pubkey_hex) override;
  std::optional<wevi_proto::TrustedControllerEntry> enroll_trusted_controller(
      std::string_view client_id, std::string_view pubkey_hex, std::string_view client_name,
      std::string_view client_platform) override;
  srv::HostStatus check_controller_scope(std::optional<std::string_view> pubkey_hex, std::string_view scope) override;
  void on_security_event(std::string_view event, std::string_view session_id, std::string_view detail) override;
  bool has_credential_auth() override;
  bool verify_pin_or_token(std::optional<std::string_view> candidate) override;
  // The transcript's length is part of the type: an array of 32 bytes converts by itself, while a
  // span of run-time length needs an explicit conversion, and that conversion is undefined for any
  // length other than 32.
  bool verify_pin_channel_bound(std::span<const std::uint8_t, 32> transcript, std::string_view binding) override;
  bool allows_manual_approval() override;
  std::optional<srv::ManualApprovalTicket> enqueue_manual_approval(std::string_view client_id,
                                                                   std::string_view client_name,
                                                                   std::string_view client_platform,
                                                                   std::string_view peer_addr,
                                                                   bool trust_asked) override;
  void cancel_manual_approval(std::string_view request_id) override;
  void set_cursor_capture(std::string_view, bool) override;
  srv::HostStatus sign_out_host_account(std::string_view platform) override;
  std::optional<srv::ConnectionRefusal> check_connection_allowed() override;
  std::uint64_t session_kick_epoch() override;
  srv::KickMessage session_kick_message() override;
  // A count that only rises while the process runs. A caller keeps the value it last saw and
  // passes it to controller_revoked_since as `since`, so both methods must go on counting the same
  // list.
  std::uint64_t controller_revocations() override;
  bool controller_revoked_since(std::string_view controller_pubkey_hex, std::uint64_t since) override;
  srv::HostResult<srv::DisplayModes> list_display_modes(std::string_view) override;
  srv::HostResult<srv::DisplaySizeApplied> set_display_resolution(std::string_view, std::uint32_t,
                                                                  std::uint32_t) override;
  srv::HostResult<std::string> create_virtual_display(std::uint32_t, std::uint32_t, std::uint32_t, bool,
                                                      std::optional<std::string_view>) override;
  srv::HostStatus remove_virtual_display(std::string_view) override;
  void on_controller_connected(std::string_view, std::string_view, std::string_view, std::string_view, bool) override;
  void on_controller_activity(std::string_view, std::string_view, std::optional<std::string_view>) override;
  void on_controller_disconnected(std::string_view) override;
  const wevi_zivara::e2ee::HostIdentityKeypair* host_identity_keypair() override;
  wevi_zivara::pty::PtySessionManager* pty_manager() override;
  bool allows_zivara_terminal() override;
  srv::HostLockState query_host_lock_state(std::string_view target_id) override;
  bool verify_terminal_lock_credential(std::string_view target_id, std::string_view credential,
                                       bool unlock_desktop) override;
  srv::HostResult<std::string> open_local_terminal_co_view(std::string_view target_id,
                                                           std::string_view term_id) override;
  srv::HostStatus check_mcp_permission(bool mcp_origin, std::string_view scope) override;
  std::optional<wevi_proto::ZivaraSystemTelemetry> system_telemetry(std::string_view) override;
  srv::HostResult<srv::UiTree> inspect_ui_tree(std::string_view, bool, std::uint16_t, std::uint8_t) override;
  void wake_capture(std::string_view, std::uint32_t) override;
  srv::HostStatus dispatch_input(std::string_view, wevi_proto::wire::WrpInputPacket) override;

 private:
  // Private, so std::make_shared cannot reach it; `create` has to build the object itself and hand
  // it to a shared_ptr.
  LocalAgentHostBackend(std::string host_id, std::string host_os, std::filesystem::path staging_dir,
                        std::filesystem::path state_dir, AgentHostOptions options);
  // Wall-clock milliseconds from the injected clock. The trusted-controller calls in gates.cpp all
  // take their time from here, so a test that moves its clock also moves what counts as expired
  // there.
  std::uint64_t now_ms() const { return clock_->unix_millis(); }
  bool is_desktop_os() const;
  // This and the three accessors below return references, so callers have no null to test for; a
  // missing pointer in the options has to be resolved before the return.
  desktop_host::platform::LinuxDesktop& desktop();
  desktop_host::platform::ScreenCapture& capture();
  desktop_host::platform::LinuxInput& input();
  desktop_host::platform::CursorTracker& cursor();
  void run_capture_session(std::string_view target_id);
  // Stops the capture and forgets the picture taken from it: neither the held number nor the
  // held picture says anything of the next run.
  void stop_capture_run();
  void give_desktop_back(bool stop_capture, bool clear_frame_stamp);
  void switch_cursor_capture(bool on);
  void clear_video_queues();
  void drop_pending_approvals();
  void kick_everyone(std::string_view reason, bool pause);
  // The sessions of these controllers end.
  void end_sessions_of(std::vector<std::string> keys);
  void start_housekeeping();
  void housekeeping_round();
  wevi_proto::LanDiscoveryBeacon build_beacon(std::uint16_t port);
  // Takes the list together with its lock, so adding a name and dropping an old one can happen as
  // one step. The launched and installed histories have the same type and can share it.
  void append_bounded(wevi_zivara::rt::Guarded<std::deque<std::string>>& list, std::string name);
  std::shared_ptr<AgentHostHooks> hooks();
  void audit(std::string_view event, std::string_view session_id, std::optional<std::string_view> detail);
  void credentials_changed();  // failure counters cleared, reconnect tickets invalidated
  // Gives a copy, so nothing refers to the guarded PIN once its lock is released, and a comparison
  // can run without holding that lock.
  std::optional<std::string> copy_pin();
  void write_settings_locked(const PersistedHostSecuritySettings& record);
  // None means that the process environment is read again on every call, so a variable changed
  // while running counts from the next call on.
  std::optional<HostEnv> env_override_;
  HostEnv current_env();

  std::string host_id_;
  std::string host_os_;
  std::filesystem::path staging_dir_;
  std::filesystem::path state_dir_;
  std::filesystem::path settings_path_;
  // While this is set, check_mcp_permission refuses `file_write` to every caller, whether the
  // request comes from MCP or not. It is not written again after construction, so correcting the
  // folder takes effect only with a new backend.
  std::optional<std::string> staging_refusal_;  // set at construction when the staging folder breaks the rule
  AgentHostOptions options_;
  const wevi_zivara::rt::Clock* clock_;
  // host_identity_keypair hands out a pointer into this optional. It must not be reset or replaced
  // while the backend lives, or those pointers would dangle. Empty means that callers get null.
  std::optional<wevi_zivara::e2ee::HostIdentityKeypair> host_identity_;
  // Used in gates.cpp without a null test, so it must be set before the backend is shared. The
  // in-memory fallback described at `create` is what keeps this true when the stored file cannot
  // be loaded.
  std::unique_ptr<wevi_zivara::e2ee::TrustedControllerVault> trusted_;
  wevi_zivara::pty::PtyHost pty_host_;
  // On a desktop system gates.cpp calls through this without testing it, so it must be set there.
  // pty_manager() gives out the bare pointer, which shares no ownership: its users must not
  // outlive the backend.
  std::shared_ptr<wevi_zivara::pty::PtySessionManager> pty_manager_;
  std::unique_ptr<DelayedTasks> timers_;

  wevi_zivara::rt::SharedGuarded<std::string> host_name_{"host_name"};
  wevi_zivara::rt::SharedGuarded<std::optional<std::string>> custom_name_{"custom_device_name"};
  // A read gives two layers: the outer optional is empty when the lock is poisoned, the inner one
  // when no account is bound. bound_account_user_id folds both into none, and
  // requires_verification_for then asks for verification, so a failed read grants no exemption.
  wevi_zivara::rt::SharedGuarded<std::optional<std::string>> bound_user_id_{"bound_user_id"};
  wevi_zivara::rt::SharedGuarded<std::optional<std::string>> static_pin_{"static_pin"};
  wevi_zivara::rt::Guarded<DynamicTokenState> dynamic_token_{"dynamic_token"};
  // Each slot owns a sender, so clearing or erasing here also ends the waits behind those slots.
  // Views for the window have to be copied out under the lock.
  wevi_zivara::rt::Guarded<std::vector<PendingApprovalSlot>> pending_approvals_{"pending_approvals"};
  wevi_zivara::rt::SharedGuarded<std::string> filesystem_scope_{"filesystem_scope"};
  wevi_zivara::rt::SharedGuarded<std::vector<ActiveControllerSessionView>> active_controllers_{"active_controllers"};
  wevi_zivara::rt::SharedGuarded<std::optional<std::string>> last_disconnect_reason_{"last_disconnect_reason"};
  // The keys whose trust the host's user revoked, in order: the n-th revocation at index
  // n-1. Counted by `controller_revocations_`.
  wevi_zivara::rt::Guarded<std::vector<std::string>> revoked_keys_{"revoked_keys"};
  // Mirrors the length of `revoked_keys_`, so the frequent question "anything new?" needs no lock.
  // It is set inside that lock, after the keys are in place; setting it first would let a reader
  // see a count whose key is not there yet.
  std::atomic<std::uint64_t> controller_revocations_{0};
  wevi_zivara::rt::Guarded<std::deque<std::string>> launched_packages_{"launched_packages"};
  wevi_zivara::rt::Guarded<std::deque<std::string>> installed_packages_{"installed_packages"};
  wevi_zivara::rt::SharedGuarded<std::vector<wevi_proto::ZivaraAppEntry>> apps_{"apps"};
  // Holds a null pointer until attach_app_hooks runs, and a read copies the shared_ptr. A caller
  // that keeps its copy can use the hooks after the lock is released, but must test for null
  // first.
  wevi_zivara::rt::SharedGuarded<std::shared_ptr<AgentHostHooks>> app_hooks_{"app_handle"};
  // A set, so an input pressed again before its release is held once, and one release clears it.
  wevi_zivara::rt::Guarded<std::set<std::uint16_t>> held_inputs_{"held_inputs"};
  wevi_zivara::rt::Guarded<DesktopInputState> desktop_input_state_{"desktop_input_state"};
  wevi_zivara::rt::SharedGuarded<std::optional<std::string>> capture_target_{"capture_target"};
  wevi_zivara::rt::SharedGuarded<std::optional<srv::HostRgbaFrame>> latest_frame_{"latest_frame"};
  wevi_zivara::rt::Guarded<std::deque<QueuedH264Unit>> video_state_{"video_state"};
  wevi_zivara::rt::Guarded<std::optional<QueuedH264Unit>> video_encoder_slot_{"video_encoder_slot"};
  wevi_zivara::rt::Guarded<std::deque<srv::HostAudioFrame>> audio_queue_{"audio_queue"};
  wevi_zivara::rt::Guarded<std::optional<wevi_zivara::rt::WatchSender<bool>>> listener_stop_{"listener_stop"};
  std::unique_ptr<wevi_zivara::discovery::LanDiscoveryResponderSlot> responder_;
  std::atomic<std::uint64_t> session_kick_epoch_{0}, emergency_revoked_count_{0}, input_events_received_{0};
  // Each value is atomic by itself only. Two of them read one after the other may come from
  // different moments, so no decision should depend on them fitting together exactly.
  std::atomic<std::uint64_t> last_controller_activity_ms_{0}, last_input_ms_{0}, last_frame_request_ms_{0},
      keyframe_request_epoch_{0}, last_keyframe_ms_{0}, audio_queue_ms_{0};
  std::atomic<std::uint32_t> held_frame_seq_{0};
  std::atomic<bool> housekeeping_started_{false};
  std::atomic<std::uint64_t> housekeeping_rounds_{0};
  // Kept on the heap so that the round can hand itself to the timer again. If the function
  // captured a shared_ptr to the backend, backend and function would keep each other alive and the
  // destructor would never run; a weak_ptr avoids that cycle.
  std::shared_ptr<std::function<void()>> housekeeping_;  // the round, rescheduled by itself
  // The settings file is rewritten whole, so collecting the values and writing them must be one
  // step. Otherwise, of two writers, the one with the older values could finish last and undo the
  // newer change.
  std::mutex persist_mutex_;                             // one settings writer at a time
};

}  // namespace wevi_zivara_app_lib::agent_host
