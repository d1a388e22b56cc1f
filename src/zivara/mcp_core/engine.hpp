#pragma once
// The MCP engine's own state, one engine per serving process, shared by every request
// and by the human user's switches: per host the control triad (mode, pause, holder,
// epoch) and its optional sliding mode lease, the View-Only lock and the global pause
// (kept in "mcp_policy.json"), bound hosts, the idempotency store and the counters.
//
// The gates every tool call passes read the policy file again when it may have changed
// on disk (one stat, `FileChangeWatch`), so a pause or lock set by another engine on the
// same data directory holds here from the next gate on. No lock is held across a wait;
// each table has its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "proto/content/known_paths.hpp"
#include "proto/target/summary.hpp"
#include "zivara/client/remote_ops.hpp"
#include "zivara/mcp_core/errors.hpp"
#include "zivara/mcp_core/file_watch.hpp"
#include "zivara/mcp_core/gesture_queue.hpp"
#include "zivara/mcp_core/idem.hpp"
#include "zivara/mcp_core/snapshot_store.hpp"
#include "zivara/mcp_core/term_text.hpp"
#include "zivara/pty/vt.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::client {
class WrpZivaraClient;
}

namespace wevi_zivara::mcp_core {

class McpBackendHost;

enum class McpControlMode { View, Background, Operate };
enum class McpControlHolder { None, Agent, Human };

// Trimmed, then exactly "view", "background" or "operate".
std::optional<McpControlMode> parse_mcp_control_mode(std::string_view text);
std::string_view control_mode_json(McpControlMode m);
std::string_view control_holder_json(McpControlHolder h);

// The host id of the global pause row; never a real host.
inline constexpr std::string_view kGlobalHostId = "__global__";

struct McpSessionTriad {
  McpControlMode mode = McpControlMode::View;
  bool paused = false;
  McpControlHolder holder = McpControlHolder::None;
  std::uint64_t epoch = 1;  // stays at the maximum once there
  // Only in the effective view, while a lease runs.
  std::optional<std::uint64_t> mode_lease_remaining_ms;
  std::optional<McpControlMode> fallback_mode;

  // {"epoch", "fallback_mode"?, "holder", "mode", "mode_lease_remaining_ms"?, "paused"}.
  nlohmann::json to_json() const;
  friend bool operator==(const McpSessionTriad&, const McpSessionTriad&) = default;
};

struct McpModeLease {
  rt::MonoTime expires_at;
  std::uint64_t ttl_ms = 0;  // 100 to 86,400,000
  McpControlMode fallback_mode = McpControlMode::View;
};

inline constexpr std::uint64_t kMinLeaseMs = 100;
inline constexpr std::uint64_t kMaxLeaseMs = 86'400'000;

using McpGateResult = std::expected<McpSessionTriad, McpStructuredError>;

// A host's client and one of its targets, held for one tool call.
struct McpResolvedTarget {
  std::shared_ptr<client::WrpZivaraClient> client;
  wevi_proto::ZivaraTargetSummary target;
  // The resolution dialled the host: no session of it was live when the call came.
  bool reconnected = false;
};
using McpResolveResult = std::expected<McpResolvedTarget, McpStructuredError>;

// What a tool returns: its JSON value and how far its effect is known to have got.
struct McpToolSuccess {
  nlohmann::json value;
  IdemDeliveryState state = IdemDeliveryState::Acked;
};
using McpToolResult = std::expected<McpToolSuccess, McpStructuredError>;

// A snapshot's record and its PNG as base64.
using McpCaptureResult = std::expected<std::pair<SnapshotMeta, std::string>, McpStructuredError>;

inline constexpr std::string_view kMcpProtocolVersion = "2025-03-26";
inline constexpr std::string_view kMcpServerName = "wevi-remote-mcp";
inline constexpr std::uint64_t kMcpInFlightLimit = 32;
inline constexpr std::size_t kMcpRawMessageLimit = 512 * 1024;
inline constexpr std::size_t kMcpNestingLimit = 32;
// The guidance `initialize` gives the agent (nine numbered lines).
extern const std::string_view kMcpInstructions;

// True when the bytes open more than 32 nested brackets or braces outside strings. No
// other validation: malformed text passes and fails at parsing.
bool check_json_depth(std::string_view bytes);
// The same answer by the byte-by-byte rules only (tests compare both).
bool check_json_depth_plain(std::string_view bytes);

// How an audited tool call ended.
struct McpToolCallOutcome {
  bool ok = false;
  std::optional<std::string> error_code;
  IdemDeliveryState delivery_state = IdemDeliveryState::Indeterminate;
  bool dirty = false;
};

// A remote terminal attached for MCP use, one per (host id, term id): the screen mirror
// fed with its output, the output's text, how many characters of it the agent was given
// (an absolute count) and the number the host's terminal packets carry.
struct AttachedMcpTerm {
  pty::vt::VtScreenBuffer screen;
  TermTextRing text;
  std::uint64_t read_cursor = 0;
  std::uint16_t term_num = 0;
  // An end of the session that a write's drain took, for the next read to report.
  std::optional<client::TerminalExitReport> exit;
  // The session the number belongs to: a later session of the host attaches again.
  std::weak_ptr<client::WrpZivaraClient> session;

  // Feeds the mirror and the text.
  void absorb(std::string_view bytes);
};
using AttachedTermTable = std::map<std::pair<std::string, std::string>, AttachedMcpTerm>;

class McpAdapterEngine {
  struct Private {};

 public:
  // Reads the local policy of the host's data directory (a damaged file fails closed:
  // agents may not operate). Never fails.
  static std::shared_ptr<McpAdapterEngine> create(std::shared_ptr<McpBackendHost> host,
                                                  const rt::Clock& clock = rt::system_clock());
  McpAdapterEngine(Private, std::shared_ptr<McpBackendHost> host, const rt::Clock& clock);
  McpAdapterEngine(const McpAdapterEngine&) = delete;
  McpAdapterEngine& operator=(const McpAdapterEngine&) = delete;

  const std::shared_ptr<McpBackendHost>& backend_host() const { return backend_host_; }
  const rt::Clock& clock() const { return clock_; }
  McpIdemStore& idem_store() { return idem_store_; }
  // Raised and lowered by the JSON-RPC front only.
  std::atomic<std::uint64_t>& in_flight() { return in_flight_; }
  // Taken and incremented for every snapshot token.
  std::atomic<std::uint64_t>& snapshot_seq() { return snapshot_seq_; }
  bool allow_agent_operate() const { return allow_agent_operate_.load(); }
  bool global_paused() const { return global_paused_.load(); }

  // ---- the JSON-RPC front (front.cpp). Every request runs as its own task; one that
  // is abandoned while its tool waits lowers the in-flight count, leaves its claim
  // indeterminate and dirty, writes no audit record and produces no reply.
  // The reply to one message, or none (a notification, or no id).
  asio::awaitable<std::optional<nlohmann::json>> handle_jsonrpc_value(nlohmann::json message);
  // One message as bytes: at most 512 KiB, at most 32 levels deep, one JSON value.
  asio::awaitable<std::expected<std::optional<nlohmann::json>, McpStructuredError>> handle_raw_jsonrpc_bytes(
      std::string bytes);
  // One admitted `tools/call`: idempotency claim, execution, audit; the MCP tool result.
  asio::awaitable<nlohmann::json> dispatch_tool_call(std::string name, nlohmann::json args);

  // ---- the dispatcher (dispatcher.cpp): the gate, then the tool's arm with the pair
  // the gate resolved.
  asio::awaitable<McpToolResult> execute_tool_inner(std::string name, nlohmann::json args, rt::MonoTime arrival);

  // ---- host binding and target resolution (resolve.cpp)
  // The live client of "host_id" (reconnected once when needed) or the only live one,
  // else the last bound host reconnected; then `finish_resolving_target`.
  asio::awaitable<McpResolveResult> resolve_client_and_target(nlohmann::json args);
  // Binds the client's host and picks "target_id" or the first target; a changed
  // resolution of the target raises the host's epoch.
  McpResolveResult finish_resolving_target(std::shared_ptr<client::WrpZivaraClient> client, const nlohmann::json& args);
  // Forgets the host's binding, lease and agent mode (a human pause stays).
  void unmark_host_bound(const std::string& host_id);
  // Whether the agent still works with the host: bound, not in view, or paused.
  bool has_active_bound_session(const std::string& host_id);
  // Adds "mode", "mode_lease_remaining_ms", "session_state" and "known_paths" to a
  // device row; without `known_paths` the row's own or its first target's are kept.
  void enrich_device_session_fields(const std::string& host_id,
                                    const std::optional<wevi_proto::KnownUserPaths>& known_paths, nlohmann::json& row);

  // ---- modes, leases and gates
  // The host's triad as agents see it, with the remaining lease; an expired lease is
  // applied first. `touch` slides an active lease to now + its length.
  std::pair<McpSessionTriad, std::optional<std::uint64_t>> effective_triad_and_lease(const std::string& host_id,
                                                                                     bool touch);
  // An agent's mode change; a ttl of 0 or none makes the mode permanent.
  McpGateResult apply_control_mode_and_lease(const std::string& host_id, McpControlMode mode,
                                             std::optional<std::uint64_t> ttl_ms,
                                             std::optional<McpControlMode> fallback);
  McpGateResult require_not_paused(const std::string& host_id);
  McpGateResult require_operate_mode(const std::string& host_id);
  // The operate gate without sliding the lease: before every step of a drag or sequence.
  McpGateResult require_operate_mode_active_step(const std::string& host_id);
  McpGateResult require_background_or_operate_mode(const std::string& host_id);
  // Honours "lease_mode" ("background" or "operate") for this one call.
  McpGateResult require_background_or_operate_with_call_lease(const std::string& host_id, const nlohmann::json& args);

  // ---- human controls
  void ui_bump_epoch(const std::string& host_id);
  // "__global__", "*" or a blank id selects the global pause.
  McpSessionTriad ui_set_human_pause(const std::string& host_id, bool paused);
  void ui_set_allow_agent_operate(bool allow);
  // Rows of hosts that are paused, not in view, or held.
  std::vector<nlohmann::json> ui_list_control_states();
  // Sign-out: forgets all agent session state; the switches stay.
  void reset_all_sessions();

  // ---- audit log ("mcp_audit.jsonl" in the data directory)
  void append_tool_call_audit(const std::string& tool, const std::optional<std::string>& host_id,
                              const std::optional<std::string>& idem_key, const McpToolCallOutcome& outcome);
  void append_audit(const std::string& op, const std::optional<std::string>& host_id, const nlohmann::json& args);
  std::optional<std::string> infer_audit_host_id(const nlohmann::json& args, const nlohmann::json* result);

  // ---- local transfer paths
  // The canonical absolute local path of a file tool, or a refusal. A source
  // (`allow_missing` false) must be an existing regular file.
  std::expected<std::filesystem::path, McpStructuredError> validate_local_mcp_transfer_path(std::string_view path,
                                                                                            bool allow_missing);
  // A new owner-only folder under "mcp_tmp" of the data directory; the caller removes it.
  std::expected<std::filesystem::path, McpStructuredError> create_private_mcp_tmp_subdir();

  // ---- screen snapshots and their tokens (snapshot_store.hpp; capture.cpp,
  // capture_args.cpp, snapshot_token.cpp, observe.cpp)
  McpSnapshotStore& snapshots() { return snapshots_; }
  // A PNG of the target (its crop in monitor pixels) with a new token in the store.
  asio::awaitable<McpCaptureResult> capture_and_issue_snapshot(std::shared_ptr<client::WrpZivaraClient> client,
                                                               wevi_proto::ZivaraTargetSummary target,
                                                               std::uint32_t max_edge,
                                                               std::optional<wevi_proto::CropRect> crop);
  // The same; `store` false issues a token without storing it. The host's PNG first; when
  // it cannot give one, the client's newest live frame, subscribing for a moment when
  // there is none (concurrent captures share one such subscription).
  asio::awaitable<McpCaptureResult> capture_and_issue_snapshot_inner(std::shared_ptr<client::WrpZivaraClient> client,
                                                                     wevi_proto::ZivaraTargetSummary target,
                                                                     std::uint32_t max_edge,
                                                                     std::optional<wevi_proto::CropRect> crop,
                                                                     bool store);
  // The monitor size the last capture of the target saw.
  std::optional<wevi_proto::DisplaySize> known_capture_size(const std::string& host_id, const std::string& target_id);
  // The capture tool's "rect" in the current monitor's pixels (from a parent snapshot's
  // pixels when a parent token is given).
  asio::awaitable<std::expected<wevi_proto::CropRect, McpStructuredError>> resolve_capture_crop_rect(
      std::shared_ptr<client::WrpZivaraClient> client, wevi_proto::ZivaraTargetSummary target,
      std::uint64_t expected_epoch, wevi_proto::CropRect rect, std::optional<std::string> parent_token);
  // A token an input tool was given: its record, and true when this call renewed it
  // against a fresh capture of its region.
  asio::awaitable<std::expected<std::pair<SnapshotMeta, bool>, McpStructuredError>> validate_or_elastic_renew_snapshot(
      std::shared_ptr<client::WrpZivaraClient> client, wevi_proto::ZivaraTargetSummary target, std::string token,
      std::uint64_t expected_epoch);
  // After a GUI action: when "observe_after_ms" or "return_snapshot" asks for it, waits,
  // captures again and adds the new snapshot's keys to `result`. The milliseconds waited.
  asio::awaitable<std::expected<std::uint64_t, McpStructuredError>> apply_optional_post_observation(
      std::shared_ptr<client::WrpZivaraClient> client, wevi_proto::ZivaraTargetSummary target, nlohmann::json args,
      nlohmann::json& result, std::optional<SnapshotMeta> previous);
  // ---- clipboard paste (key_tools.cpp): line endings converted, at most 64 KiB, the
  // previous clipboard kept when `restore` asks for it, the text written, `sync_delay_ms`
  // waited, the shortcut sent as a chord (then Enter), the old text written back 150 ms
  // later. The result object and the delivery state of the last chord.
  asio::awaitable<std::expected<McpToolSuccess, McpStructuredError>> execute_clipboard_paste(
      std::shared_ptr<client::WrpZivaraClient> client, wevi_proto::ZivaraTargetSummary target, std::string text,
      std::string line_ending, std::string shortcut, std::uint64_t sync_delay_ms, bool restore, bool press_enter);
  // ---- terminals attached for MCP use (term_tools.cpp)
  // The terminal number of (the client's host, `term_id`): attached once, then recorded
  // with a mirror of min 20 columns and 6 rows fed the host's replay.
  asio::awaitable<std::expected<std::uint16_t, McpStructuredError>> ensure_mcp_term_attached(
      std::shared_ptr<client::WrpZivaraClient> client, std::string target_id, std::string term_id);
  // Taken for short steps only, never across a wait.
  rt::Guarded<AttachedTermTable>& attached_terms() { return attached_terms_; }

  // ---- GUI input: the per-host turn every call takes before it sends pointer, touch
  // or key packets (gesture_queue.hpp).
  McpGestureQueue& gesture_queue() { return gesture_queue_; }
  // The least time an input tool waits for the host's acknowledgement before it answers
  // "delivered" (pointer_input.hpp): none by default, so the round-trip budget decides;
  // tests on a busy machine set a generous one.
  std::chrono::milliseconds input_ack_floor() const { return input_ack_floor_.load(); }
  void set_input_ack_floor(std::chrono::milliseconds floor) { input_ack_floor_.store(floor); }
  // A drag (mouse target) or swipe (touch target) between two normalised points over
  // `duration_ms`; the operate gate (without sliding the lease) is checked before every
  // move, and a refusal lifts the press. The acknowledgement baseline before the release
  // (pointer_input.hpp, pointer_tools.cpp). `session_only` as for `ClientInputLink`.
  asio::awaitable<std::expected<std::uint64_t, McpStructuredError>> dispatch_drag_or_swipe_primitive(
      std::shared_ptr<client::WrpZivaraClient> client, wevi_proto::ZivaraTargetSummary target, std::int32_t x0,
      std::int32_t y0, std::int32_t x1, std::int32_t y1, std::uint64_t duration_ms, std::uint8_t buttons,
      bool session_only = false);

  // Host binding: the set and the last bound host used by target resolution.
  void mark_host_bound(const std::string& host_id);
  std::optional<std::string> last_bound_host() const;

 private:
  // What this engine last read from or wrote to the policy file.
  struct PolicySeen {
    bool allow_agent_operate = true;
    bool global_paused = false;
  };
  enum PolicyKey : unsigned { kAllowKey = 1, kPausedKey = 2 };

  using TriadTable = std::unordered_map<std::string, McpSessionTriad>;

  McpGateResult operate_gate(const std::string& host_id, bool touch);
  // Applies a pause or lock that another engine wrote since this one last looked.
  void sync_policy_file();
  void persist_local_policy(unsigned keys);
  void set_global_pause(bool paused);
  void set_view_only_lock(bool allow);
  void release_inputs_of_connected_clients();
  void write_audit_record(nlohmann::json record);

  const std::shared_ptr<McpBackendHost> backend_host_;
  const rt::Clock& clock_;
  const std::filesystem::path data_dir_;

  rt::SharedGuarded<TriadTable> triads_{"triads"};
  rt::Guarded<std::unordered_map<std::string, McpModeLease>> mode_leases_{"mode_leases"};
  rt::SharedGuarded<std::set<std::string>> bound_hosts_{"bound_hosts"};
  rt::Guarded<std::optional<std::string>> last_bound_host_{"last_bound_host"};
  // (host id, target id) -> the resolution last seen.
  rt::Guarded<std::map<std::pair<std::string, std::string>, wevi_proto::DisplaySize>> target_resolutions_{
      "target_resolutions"};
  McpIdemStore idem_store_;
  McpSnapshotStore snapshots_{clock_};
  // (host id, target id) -> the monitor size of the last snapshot frame.
  rt::Guarded<std::map<std::pair<std::string, std::string>, wevi_proto::DisplaySize>> capture_sizes_{"capture_sizes"};
  // Live-path subscriptions of captures, per client (capture.cpp).
  struct LiveFallback {
    std::uint32_t users = 0;
    bool owned = false;   // the capture subscribed: the last one out unsubscribes
    bool ending = false;  // that unsubscribe is on its way
  };
  rt::Guarded<std::map<const client::WrpZivaraClient*, LiveFallback>> live_fallbacks_{"live_fallbacks"};
  rt::Guarded<AttachedTermTable> attached_terms_{"attached_terms"};
  McpGestureQueue gesture_queue_;
  std::atomic<std::chrono::milliseconds> input_ack_floor_{std::chrono::milliseconds{0}};
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<std::uint64_t> snapshot_seq_{1};
  std::atomic<bool> allow_agent_operate_{true};
  std::atomic<bool> global_paused_{false};

  std::mutex policy_mutex_;  // the file check and every write of this engine
  PolicySeen policy_seen_;
  FileChangeWatch policy_watch_;
};

}  // namespace wevi_zivara::mcp_core
