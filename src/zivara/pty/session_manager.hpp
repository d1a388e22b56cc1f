#pragma once
// The host's interactive terminal sessions: a registry of login shells on pseudo-terminals
// (directly or inside the private multiplexer), their viewers, and the output pump that
// fans each session's output out to them under credit flow control.
//
// Memory per viewer is bounded: at most its window of unacknowledged output plus one read
// chunk is ever handed to its channel. A viewer at its window is paused (it gets no Output
// or Clipboard events and holds nobody back); when it acknowledges again it continues from
// the replay buffer where it stopped, so a gap, once the replay no longer holds those
// bytes, shows in the offsets. The reader stops only while every recently acknowledging
// viewer is full.
//
// Lock order: the registry before a session's record; the connection map alone. Channels
// are sent to under a session's record lock (to keep each viewer's events in order), so a
// channel's `send` must only queue, never wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "proto/content/terminal_summary.hpp"
#include "zivara/pty/platform_pty.hpp"
#include "zivara/pty/replay_ring.hpp"
#include "zivara/pty/vt.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_zivara::pty {

struct PtyOutput {
  std::uint16_t term_num = 0;
  std::uint64_t offset = 0;  // output offset of the first byte
  std::string term_id;
  std::string data;  // 1..32,768 bytes
};
struct PtyClipboard {
  std::string term_id;
  std::string text;
};
struct PtyMetadata {
  std::vector<wevi_proto::ZivaraTerminalSummary> summaries;  // by created_at_ms ascending
};
struct PtyExited {
  std::uint16_t term_num = 0;
  std::optional<std::int32_t> exit_code;
  std::string term_id;
  std::string reason;  // "exited_ok", "exited_code_<n>", "terminated"
};
using PtyOutboundEvent = std::variant<PtyOutput, PtyClipboard, PtyMetadata, PtyExited>;

// A connection's terminal event channel. `send` queues and never waits; it returns false
// once the receiver has gone (the event is then dropped).
class PtyEventChannel {
 public:
  virtual ~PtyEventChannel() = default;
  virtual bool send(PtyOutboundEvent event) = 0;
  virtual bool closed() const = 0;
  // Output is queued under a session's record lock; a channel may leave its receiver
  // asleep until `wake`, which the pump calls once that lock is released (so that a
  // receiver that acknowledges at once does not run into the lock), for a stream of
  // output once per batch (PtyWakeList), and always before the reader waits.
  virtual bool send_quietly(PtyOutboundEvent event) { return send(std::move(event)); }
  virtual void wake() {}
};

// The channel as a queue its connection drains. At most one Metadata event waits: a newer
// list replaces a waiting one and moves to the end, behind the events sent before it.
class PtyEventQueue final : public PtyEventChannel {
 public:
  bool send(PtyOutboundEvent event) override;
  bool closed() const override;
  bool send_quietly(PtyOutboundEvent event) override;
  void wake() override;

  // The oldest event, waiting until `deadline` for one; none when it passed or the
  // queue was closed and is empty.
  std::optional<PtyOutboundEvent> receive(std::chrono::steady_clock::time_point deadline);
  std::optional<PtyOutboundEvent> try_receive();
  // The receiver goes: later sends fail.
  void close();
  // Output data bytes waiting to be received.
  std::size_t queued_output_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<PtyOutboundEvent> events_;
  std::size_t output_bytes_ = 0;
  // Written under the mutex; read without it, as the pump asks for every viewer and chunk.
  std::atomic<bool> closed_ = false;
};

using PtyChannelRef = std::shared_ptr<PtyEventChannel>;

// Constants of the pump and the registry.
inline constexpr std::size_t kPtyReadChunk = 16384;
inline constexpr std::size_t kPtyEventMaxData = 32768;
inline constexpr std::size_t kPtyReplayLimit = 262144;
inline constexpr std::uint32_t kPtyInitialWindow = 262144;
inline constexpr std::uint32_t kPtyMinWindow = 16384;
// Largest window a viewer may ask for: what it may pin in host memory.
inline constexpr std::uint32_t kPtyMaxWindow = 4u << 20;
inline constexpr std::chrono::seconds kPtyViewerFreshness{6};
inline constexpr std::size_t kPtyMaxLiveSessions = 32;
inline constexpr std::size_t kPtyMaxViewersPerSession = 64;
inline constexpr std::size_t kPtyMaxViewersPerConnection = 64;
inline constexpr std::size_t kPtyKeptExitedSessions = 15;

struct ViewerAttachment {
  std::string conn_id;
  std::uint16_t term_num = 0;
  std::uint64_t acked_offset = 0;
  std::uint64_t sent_offset = 0;  // end of what its channel was given
  // After a skip past the replay's start: the bytes sent before it and not yet
  // acknowledged, which still count against the window, and the offsets where
  // the newest skip began and how far acknowledgements below it reached.
  std::uint64_t behind = 0;
  std::uint64_t skipped_end = 0;
  std::uint64_t skipped_acked = 0;
  std::uint32_t window = kPtyInitialWindow;
  rt::MonoTime last_ack_at{};
  PtyChannelRef sender;
};

using ViewerKey = std::pair<std::string, std::uint16_t>;

struct PtyInnerState {
  std::string term_id;
  std::string shell;
  vt::VtScreenBuffer vt;
  ReplayRing replay{kPtyReplayLimit};
  std::string stored_foreground_cmd;
  std::string session_cwd;
  std::optional<std::string> custom_title;
  std::optional<std::int32_t> exit_code;
  std::map<ViewerKey, ViewerAttachment> viewers;
  std::uint64_t created_at_ms = 0;
  std::uint64_t replay_base_offset = 0;
  std::uint64_t current_offset = 0;
  std::uint32_t pid = 0;
  bool persistent = false;
  bool bell_pending = false;
  bool exited = false;
  bool closed = false;

  PtyInnerState(std::uint16_t cols, std::uint16_t rows) : vt(cols, rows) {}

  wevi_proto::ZivaraTerminalSummary summary() const;
  bool is_credit_blocked(rt::MonoTime now) const;
  // Hands the viewer what it may take now: replay bytes from where it stopped, up to its
  // window; a viewer that fell behind the replay skips to its start, the bytes it still
  // holds counted until acknowledged. Called with the record lock held; true when it
  // sent something, and the caller then wakes the viewer's channel after unlocking.
  bool feed_viewer(ViewerAttachment& viewer);
  // A viewer's acknowledgement of the output up to `offset`, clamped to what it was sent,
  // and its new window (one below the minimum keeps the old); then feeds it (true when
  // that sent something, as for feed_viewer).
  bool acknowledge(ViewerAttachment& viewer, std::uint64_t offset, std::uint32_t window, rt::MonoTime now);
};

struct FlowGate {
  std::mutex mutex;
  std::condition_variable cv;
  PtyInnerState state;
  FlowGate(std::uint16_t cols, std::uint16_t rows) : state(cols, rows) {}
};

struct HydratedTerminalSession {
  wevi_proto::ZivaraTerminalSummary summary;
  std::string hydrate_mode;  // "delta" or "vt_snapshot"
  std::string payload;
  std::uint16_t term_num = 0;
};

struct OpenTerminalFields {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  std::optional<std::string> custom_title;
  ExtraEnv env;
  bool persistent = true;
};

// What the registry holds per session.
struct ManagedPtyEntry {
  std::shared_ptr<FlowGate> state;
  std::shared_ptr<NativePtyControl> control;  // none once the session has exited
};

struct PtyRegistry {
  std::mutex mutex;
  std::vector<std::pair<std::string, ManagedPtyEntry>> sessions;  // in registration order
  ManagedPtyEntry* find(std::string_view term_id);
};

struct PtyConnections {
  std::mutex mutex;
  std::map<std::string, PtyChannelRef> senders;
};

class PtySessionManager {
 public:
  // Makes `mux_dir` private (mode 0700); a folder that is not ours is never used for the
  // multiplexer, adoption included. `host` must outlive the manager.
  static std::shared_ptr<PtySessionManager> with_mux_dir(const PtyHost& host, fs::path mux_dir);
  ~PtySessionManager();

  std::size_t active_count();
  Result<HydratedTerminalSession> open_terminal(std::string_view conn_id, std::uint16_t term_num,
                                                const OpenTerminalFields& fields, PtyChannelRef sender);
  Result<HydratedTerminalSession> attach_terminal(std::string_view conn_id, std::string_view term_id,
                                                  std::uint16_t term_num, std::uint16_t cols, std::uint16_t rows,
                                                  std::optional<std::uint64_t> known_offset, PtyChannelRef sender);
  void detach_terminal(std::string_view conn_id, std::string_view term_id);
  Result<std::vector<wevi_proto::ZivaraTerminalSummary>> rename_terminal(std::string_view term_id,
                                                                         std::optional<std::string_view> custom_title);
  Result<void> close_terminal(std::string_view term_id, bool force_kill);
  void close_all_terminals(bool force);
  std::vector<wevi_proto::ZivaraTerminalSummary> list_terminals();
  void broadcast_metadata();
  Result<void> write_by_term_num(std::string_view conn_id, std::uint16_t term_num, std::string_view bytes);
  Result<void> resize_by_term_num(std::string_view conn_id, std::uint16_t term_num, std::uint16_t cols,
                                  std::uint16_t rows, std::uint16_t pixel_width, std::uint16_t pixel_height);
  Result<void> signal_by_term_num(std::string_view conn_id, std::uint16_t term_num, std::uint8_t code);
  // Acknowledged offsets are clamped to what the viewer was sent.
  void ack_by_term_num(std::string_view conn_id, std::uint16_t term_num, std::uint64_t acked_offset,
                       std::uint32_t window);
  Result<std::string> open_local_co_view(std::string_view term_id);
  void register_connection_listener(std::string_view conn_id, PtyChannelRef sender);
  void on_connection_disconnected(std::string_view conn_id);
  void adopt_orphan_mux_sessions();

  // The credit state of a session's viewers, for status views and tests.
  struct ViewerCredit {
    std::string conn_id;
    std::uint16_t term_num = 0;
    std::uint64_t acked_offset = 0;
    std::uint64_t sent_offset = 0;
    std::uint64_t current_offset = 0;
    std::uint32_t window = 0;
  };
  std::vector<ViewerCredit> viewer_credit(std::string_view term_id);

  const fs::path& mux_dir() const { return mux_dir_; }

 private:
  PtySessionManager(const PtyHost& host, fs::path mux_dir, bool mux_dir_private);
  Result<std::shared_ptr<NativePtyControl>> find_control_by_term_num(std::string_view conn_id, std::uint16_t term_num,
                                                                     bool clear_bell);
  Result<void> check_viewer_limits(std::string_view conn_id, const PtyInnerState* joining);
  void start_reader(const std::string& term_id, std::shared_ptr<FlowGate> gate, platform_pty::UnixPtyReader reader);

  const PtyHost& host_;
  fs::path mux_dir_;
  bool mux_dir_private_;
  std::shared_ptr<PtyRegistry> sessions_ = std::make_shared<PtyRegistry>();
  std::shared_ptr<PtyConnections> connections_ = std::make_shared<PtyConnections>();
  std::atomic<std::uint64_t> last_adopt_ms_{0};
};

// Channels given output whose receivers were not woken yet, and the output bytes read
// since the last wake. The reader wakes them all before it waits (for output or for
// credit) and once a batch of kPtyWakeBatch bytes is queued: a receiver busy with a
// stream of output is woken per batch rather than per chunk.
inline constexpr std::size_t kPtyWakeBatch = 65536;
struct PtyWakeList {
  std::vector<PtyChannelRef> channels;
  std::size_t bytes = 0;

  void add(const PtyChannelRef& channel);
  void wake_all();
};

// The pump's pieces, public for tests: one chunk through the record, mirror, replay and
// viewers (then the metadata broadcast it calls for). The channels given output are woken
// before it returns, or, with `deferred`, added to that list for the caller to wake.
void dispatch_pty_chunk(FlowGate& gate, PtyRegistry& sessions, PtyConnections& connections, std::string_view bytes,
                        PtyWakeList* deferred = nullptr);
// "exited_ok", "exited_code_<n>" or "terminated".
std::string exit_reason(bool status_known, std::int32_t exit_code);
// A signed 32-bit decimal number with an optional sign, white space around allowed.
std::optional<std::int32_t> parse_exit_code_text(std::string_view text);
// "idle_shell" or "running_task" for the foreground command against the shell label.
std::string_view terminal_run_state(std::string_view foreground_cmd, std::string_view shell);

}  // namespace wevi_zivara::pty
