#pragma once
// `ZivaraHostBackend`: the one interface through which the host session server
// reaches the machine it serves. The server never touches the desktop, the
// settings or the data directory itself; every host-side action of a session
// is one call here.
//
// One object implements it per process and is shared (`HostBackendHandle`) by
// the listener, every session, request job and stream hub. It must accept
// concurrent calls from any thread and guards its own state; the server takes
// no lock around calls and the interface never calls back into the server.
// Operations marked "prompt" run on the runtime's worker threads and must not
// block; the others are called from the blocking pool.
//
// Failures are error texts. A text that begins with an upper-case code, a
// colon and a blank gives the `error` event its code; the server passes texts
// through unchanged.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/content/app_entry.hpp"
#include "proto/content/file_entry.hpp"
#include "proto/content/system_telemetry.hpp"
#include "proto/content/ui_node.hpp"
#include "proto/target/display_modes.hpp"
#include "proto/target/summary.hpp"
#include "proto/target/trust_records.hpp"
#include "proto/wire/input_packet.hpp"
#include "proto/wire/rect_update.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara::e2ee {
class HostIdentityKeypair;
}
namespace wevi_zivara::pty {
class PtySessionManager;
}

namespace wevi_zivara::server {

template <class T>
using HostResult = std::expected<T, std::string>;
using HostStatus = std::expected<void, std::string>;

// Immutable shared bytes (pixels, encoded video, audio).
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct HostIdentity {
  std::string host_id;
  std::string host_name;      // the name shown to controllers
  std::string host_platform;  // the operating system name reported in `welcome`
};

struct HostRgbaFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_seq = 0;
  std::uint16_t frame_tag = 0;   // copied unchanged into the video packet header
  SharedBytes pixels;            // RGBA, 4 bytes each
  std::uint64_t picture_id = 0;  // the backend's own number of this picture, never reused; 0: none
};

struct HostVideoFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_seq = 0;
  std::uint16_t frame_tag = 0;
  bool key_frame = false;
  std::uint8_t codec = 0;  // wire value of wevi_proto::wire::VideoFrameCodec
  SharedBytes data;
};

struct HostAudioFrame {
  std::uint32_t seq = 0;  // newer means greater in wrapping 32-bit arithmetic
  SharedBytes data;
};

struct HostCursorShape {
  std::uint16_t hotspot_x = 0;
  std::uint16_t hotspot_y = 0;
  std::uint8_t shape_kind = 0;
  bool visible = false;
  friend bool operator==(const HostCursorShape&, const HostCursorShape&) = default;
};

struct HostLockState {
  bool known = false;  // false: no user is logged in
  bool locked = false;
};

// The local user's answer to one approval request. Letting a controller in once
// and trusting it from now on are separate choices: only the second enrols it, and
// only when the controller asked to be trusted.
enum class ApprovalAnswer : std::uint8_t { Deny, AllowOnce, AllowAndTrust };

// The answer, delivered once. The backend keeps the sender: `decide` answers,
// dropping it ends the request without an answer (expiry or cancel).
class ApprovalDecisionSender {
 public:
  explicit ApprovalDecisionSender(rt::WatchSender<std::optional<ApprovalAnswer>> tx) : tx_(std::move(tx)) {}
  // Answers once and gives up the channel; later calls do nothing.
  void decide(ApprovalAnswer answer);

 private:
  std::optional<rt::WatchSender<std::optional<ApprovalAnswer>>> tx_;
};

class ApprovalDecisionReceiver {
 public:
  explicit ApprovalDecisionReceiver(rt::WatchReceiver<std::optional<ApprovalAnswer>> rx) : rx_(std::move(rx)) {}
  // The answer, or none once the sender is gone without one.
  asio::awaitable<std::optional<ApprovalAnswer>> wait();

 private:
  rt::WatchReceiver<std::optional<ApprovalAnswer>> rx_;
};

std::pair<ApprovalDecisionSender, ApprovalDecisionReceiver> make_approval_decision();

struct ManualApprovalTicket {
  std::string request_id;
  ApprovalDecisionReceiver decision;
};

struct KickMessage {
  std::string reason_code;
  std::string message;
};

struct ConnectionRefusal {
  std::string code;
  std::string message;
};

struct DisplayModes {
  std::vector<wevi_proto::DisplayResolutionOption> modes;
  std::optional<wevi_proto::DisplayResolutionOption> current;
  std::optional<wevi_proto::DisplayResolutionOption> original;
};

struct DisplaySizeApplied {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct UiTree {
  std::string root_window;
  std::uint32_t monitor_width = 0;
  std::uint32_t monitor_height = 0;
  std::vector<wevi_proto::UiNodeSummary> nodes;
  bool truncated = false;
};

struct InstalledPackage {
  std::optional<std::string> package_name;
  std::string detail;
};

struct StagedDownload {
  std::filesystem::path local_path;  // the server reads this file itself
  std::string file_name;
  bool temporary_copy = false;  // true: the server deletes it when the download ends
};

class ZivaraHostBackend {
 public:
  virtual ~ZivaraHostBackend() = default;

  // Identity, credentials and approvals.
  virtual HostIdentity host_identity() = 0;  // prompt
  virtual bool requires_pin() = 0;
  virtual bool verify_pin(std::optional<std::string_view> candidate) = 0;
  virtual std::optional<std::string> bound_account_user_id() = 0;           // prompt
  virtual std::optional<std::string> trusted_cloud_authority_pubkey() = 0;  // prompt, hex

  // Targets and applications.
  virtual std::filesystem::path staging_dir() = 0;
  virtual std::vector<wevi_proto::ZivaraTargetSummary> list_targets() = 0;  // prompt
  virtual HostStatus start_target(std::string_view target_id) = 0;
  virtual HostStatus stop_target(std::string_view target_id) = 0;
  virtual HostStatus clone_target(std::string_view target_id, std::optional<std::string_view> new_name) = 0;
  virtual HostResult<std::vector<wevi_proto::ZivaraAppEntry>> list_apps(std::string_view target_id) = 0;
  virtual HostResult<std::string> launch_app(std::string_view target_id, std::string_view package_name, bool auto_start,
                                             std::optional<std::string_view> orientation) = 0;
  virtual HostResult<InstalledPackage> install_staged_package(std::string_view target_id,
                                                              const std::filesystem::path& staged,
                                                              bool auto_launch) = 0;

  // Files.
  virtual HostResult<std::string> push_staged_file(std::string_view target_id, const std::filesystem::path& staged,
                                                   std::string_view file_name) = 0;
  virtual HostResult<std::string> push_staged_file_to(std::string_view target_id, const std::filesystem::path& staged,
                                                      std::string_view file_name,
                                                      std::optional<std::string_view> destination_dir) = 0;
  virtual HostResult<wevi_proto::ZivaraFilesListing> list_zivara_files(std::string_view target_id,
                                                                       std::optional<std::string_view> path) = 0;
  virtual HostStatus create_zivara_dir(std::string_view target_id, std::string_view path) = 0;
  virtual HostStatus delete_zivara_file(std::string_view target_id, std::string_view path) = 0;
  virtual HostResult<std::optional<wevi_proto::ZivaraFileEntry>> stat_zivara_file(std::string_view target_id,
                                                                                  std::string_view path) = 0;
  // "disabled", "loopback_only" or "routable". Default: "routable" when
  // allows_zivara_terminal, else "disabled".
  virtual std::string tcp_tunnel_scope();  // prompt
  virtual HostResult<StagedDownload> stage_zivara_file_for_download(std::string_view target_id,
                                                                    std::string_view path) = 0;

  // Clipboard.
  virtual HostStatus set_blackout_keepawake(std::string_view target_id, bool blackout) = 0;  // prompt
  virtual HostResult<std::string> get_clipboard(std::string_view target_id) = 0;
  virtual HostStatus set_clipboard(std::string_view target_id, std::string_view text) = 0;  // prompt

  // Frames and video.
  virtual std::optional<std::uint32_t> latest_frame_seq(std::string_view target_id) = 0;  // prompt
  virtual std::optional<HostRgbaFrame> latest_rgba_frame(std::string_view target_id) = 0;
  // Where picture `picture` differs from the older picture `since_picture` (both by
  // `HostRgbaFrame::picture_id`); empty when they are the same. Default: nothing (not known),
  // and every still picture goes out whole.
  virtual std::optional<std::vector<wevi_proto::wire::PixelRect>> changed_rects(std::string_view target_id,
                                                                                std::uint64_t since_picture,
                                                                                std::uint64_t picture);
  virtual bool has_native_h264_ring(std::string_view target_id) = 0;  // prompt
  virtual std::optional<HostVideoFrame> latest_h264_frame(std::string_view target_id, std::uint32_t after_seq) = 0;
  virtual void request_h264_keyframe(std::string_view target_id) = 0;                        // prompt
  virtual void set_h264_bitrate(std::string_view target_id, std::uint32_t bitrate_bps) = 0;  // prompt
  virtual void set_h264_fps(std::string_view target_id, std::uint32_t fps) = 0;              // prompt
  // Default: does nothing.
  virtual void set_h264_quality_bounds(std::string_view target_id, std::uint8_t min_qp, std::uint8_t max_qp,
                                       float quality_scale);                                   // prompt
  virtual void set_h264_max_height(std::string_view target_id, std::uint32_t max_height) = 0;  // prompt
  virtual void set_preferred_stream_h264(std::string_view target_id, bool preferred) = 0;      // prompt
  virtual void set_preferred_stream_hevc(std::string_view target_id, bool preferred) = 0;      // prompt
  // A notifier owned by the backend, published for every new frame; none:
  // callers work from their own tick.
  virtual rt::WatchCore* frame_notify() = 0;           // prompt
  virtual std::uint64_t targets_topology_epoch() = 0;  // prompt
  virtual std::optional<std::uint32_t> last_capture_tenths_ms(std::string_view target_id) = 0;
  virtual std::optional<HostVideoFrame> latest_video_frame(std::string_view target_id,
                                                           std::uint32_t after_seq) = 0;       // prompt
  virtual std::optional<HostCursorShape> latest_cursor_shape(std::string_view target_id) = 0;  // prompt
  virtual std::optional<HostAudioFrame> next_audio_frame(std::string_view target_id,
                                                         std::uint32_t last_seq_sent) = 0;  // prompt
  virtual HostResult<std::string> send_key_combo(std::string_view target_id, std::string_view combo) = 0;

  // Credentials and trust.
  virtual bool requires_verification_for(std::optional<std::string_view> account_user_id, bool private_or_self_hosted,
                                         bool lan_link) = 0;  // prompt
  virtual std::optional<wevi_proto::TrustedControllerEntry> verify_trusted_controller(
      std::string_view controller_pubkey_hex) = 0;  // prompt
  virtual std::optional<wevi_proto::TrustedControllerEntry> enroll_trusted_controller(
      std::string_view client_id, std::string_view controller_pubkey_hex, std::string_view client_name,
      std::string_view client_platform) = 0;  // prompt
  virtual HostStatus check_controller_scope(std::optional<std::string_view> controller_pubkey_hex,
                                            std::string_view scope) = 0;  // prompt
  virtual void on_security_event(std::string_view event, std::string_view session_id,
                                 std::string_view detail) = 0;  // prompt
  virtual bool has_credential_auth() = 0;                       // prompt
  virtual bool verify_pin_or_token(std::optional<std::string_view> candidate) = 0;
  virtual bool verify_pin_channel_bound(std::span<const std::uint8_t, 32> transcript,
                                        std::string_view proof_hex) = 0;  // prompt
  virtual bool allows_manual_approval() = 0;                              // prompt
  // Must not wait for the user; the wait happens on the ticket's channel. `trust_asked`:
  // the controller asks to be trusted from now on, which the prompt offers as its own choice.
  virtual std::optional<ManualApprovalTicket> enqueue_manual_approval(std::string_view client_id,
                                                                      std::string_view client_name,
                                                                      std::string_view client_platform,
                                                                      std::string_view display_label,
                                                                      bool trust_asked) = 0;  // prompt
  virtual void cancel_manual_approval(std::string_view request_id) = 0;                       // prompt
  virtual void set_cursor_capture(std::string_view target_id, bool capture) = 0;              // prompt
  virtual HostStatus sign_out_host_account(std::string_view platform) = 0;                    // prompt
  virtual std::optional<ConnectionRefusal> check_connection_allowed() = 0;                    // prompt
  virtual std::uint64_t session_kick_epoch() = 0;                                             // prompt
  virtual KickMessage session_kick_message() = 0;                                             // prompt
  // Trust the host's user took back: the number of trusted controllers revoked so far, and
  // whether one revoked after that number was `since` holds this key. A session of that
  // controller ends with the kick message. Default: none is ever revoked.
  virtual std::uint64_t controller_revocations();                                                      // prompt
  virtual bool controller_revoked_since(std::string_view controller_pubkey_hex, std::uint64_t since);  // prompt

  // Displays.
  virtual HostResult<DisplayModes> list_display_modes(std::string_view target_id) = 0;
  virtual HostResult<DisplaySizeApplied> set_display_resolution(std::string_view target_id, std::uint32_t width,
                                                                std::uint32_t height) = 0;
  virtual HostResult<std::string> create_virtual_display(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t refresh_hz, bool hi_dpi,
                                                         std::optional<std::string_view> name) = 0;
  virtual HostStatus remove_virtual_display(std::string_view target_id) = 0;

  // Session bookkeeping. `peer_label` is the controller's IP address, or
  // "self-hosted-relay" / "cloud-relay" for a session without one.
  virtual void on_controller_connected(std::string_view session_id, std::string_view client_name,
                                       std::string_view client_platform, std::string_view peer_label,
                                       bool relayed) = 0;  // prompt
  virtual void on_controller_activity(std::string_view session_id, std::string_view activity,
                                      std::optional<std::string_view> detail) = 0;  // prompt
  virtual void on_controller_disconnected(std::string_view session_id) = 0;         // prompt
  // None: the server signs with a key pair it generates once per process.
  virtual const e2ee::HostIdentityKeypair* host_identity_keypair() = 0;  // prompt

  // Terminals. None: the host has no terminals.
  virtual pty::PtySessionManager* pty_manager() = 0;                            // prompt
  virtual bool allows_zivara_terminal() = 0;                                    // prompt
  virtual HostLockState query_host_lock_state(std::string_view target_id) = 0;  // prompt
  virtual bool verify_terminal_lock_credential(std::string_view target_id, std::string_view credential,
                                               bool unlock_desktop) = 0;
  virtual HostResult<std::string> open_local_terminal_co_view(std::string_view target_id, std::string_view term_id) = 0;
  virtual HostStatus check_mcp_permission(bool mcp_origin, std::string_view scope) = 0;  // prompt

  // Telemetry.
  virtual std::optional<wevi_proto::ZivaraSystemTelemetry> system_telemetry(std::string_view target_id) = 0;  // prompt
  virtual HostResult<UiTree> inspect_ui_tree(std::string_view target_id, bool clickable_only, std::uint16_t node_limit,
                                             std::uint8_t depth_limit) = 0;

  // Input.
  virtual void wake_capture(std::string_view target_id, std::uint32_t fps) = 0;  // prompt
  // Opcode 0x0A (no payload) releases every held key and button.
  virtual HostStatus dispatch_input(std::string_view target_id, wevi_proto::wire::WrpInputPacket packet) = 0;  // prompt
};

using HostBackendHandle = std::shared_ptr<ZivaraHostBackend>;

}  // namespace wevi_zivara::server
