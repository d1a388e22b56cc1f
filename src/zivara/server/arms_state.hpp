#pragma once
// Session state of the request arms and the packet router: transfers in
// progress, the clipboard watch, input acknowledgement and activity
// bookkeeping, the terminal unlock, and the replies channel through which
// work that outlives its request answers later.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "apk/sha256/background.hpp"
#include "proto/event/message.hpp"
#include "proto/event/session_rules.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/unique_fd.hpp"
#include "zivara/server/download_ahead.hpp"
#include "zivara/server/queue.hpp"

namespace wevi_zivara::tunnel {
class HostTunnelSession;
}

namespace wevi_zivara::server {

class TerminalEventQueue;

struct InFlightUpload {
  std::string target_id;
  std::string file_name;
  std::string sha256;         // 64 lower-case hex digits
  std::string transfer_kind;  // "file", else a package
  std::filesystem::path part_path;
  std::filesystem::path staged_path;
  std::optional<std::string> dest_dir;
  std::uint64_t total_bytes = 0;
  std::uint64_t received_bytes = 0;
  // The part file, open from the init to the commit (none on a dedup hit).
  std::shared_ptr<rt::UniqueFd> part_fd;
  // The digest of the chunks while they come in file order, each once,
  // taken on the blocking pool while the session reads on, so that the
  // commit need not read the staged file back; none from the first chunk
  // out of that order.
  std::shared_ptr<wevi_apk::sha256::BackgroundSha256> running_sha256;
  std::uint64_t hashed_bytes = 0;
  bool auto_launch = false;
  bool instant_dedup_hit = false;
  bool mcp_origin = false;
};

struct InFlightDownload {
  std::filesystem::path staged_path;
  std::uint64_t total_bytes = 0;
  bool temporary = false;
  std::shared_ptr<DownloadReadAhead> reader;
};

// A later answer: (request number or none, messages).
struct DeferredReply {
  std::optional<std::uint64_t> req_id;
  std::vector<wevi_proto::WrpRpcMessage> messages;
};
using RepliesQueue = MsgQueue<DeferredReply>;

// A counting slot pool: `acquire` waits while all slots are taken.
class WorkerSlots {
 public:
  WorkerSlots(asio::any_io_executor ex, std::size_t slots) : ch_(ex, slots) {}
  asio::awaitable<void> acquire();
  void release();

 private:
  asio::experimental::concurrent_channel<void(std::error_code, bool)> ch_;
};

struct ClipboardWatch {
  std::mutex mutex;
  std::string last;             // the last text pushed or set by the controller
  bool poll_in_flight = false;  // under `mutex`
  // Where a poll pushes, under `mutex`; dropped at the session's end, so a
  // poll that ends later never holds the session's replies channel.
  std::shared_ptr<RepliesQueue> replies;
};

struct LockStateCache {
  rt::MonoTime at{};
  bool known = false;
  bool locked = false;
};

inline constexpr std::size_t kMaxCommitWorkers = 8;
inline constexpr std::size_t kMaxReadinessWorkers = 4;

struct ArmsState {
  std::map<std::string, InFlightUpload, std::less<>> uploads;
  std::map<std::string, InFlightDownload, std::less<>> downloads;

  bool auto_clipboard = false;
  rt::MonoTime last_clipboard_poll_at{};
  std::shared_ptr<ClipboardWatch> clipboard = std::make_shared<ClipboardWatch>();

  std::optional<std::string> input_target_cache;
  std::uint32_t input_ack_seq = 0;
  std::string last_activity_kind;
  rt::MonoTime last_activity_report_at{};
  std::optional<LockStateCache> lock_state_cache;

  bool terminal_unlocked = false;
  // The same, for tunnel tasks that ask from outside the session's turn.
  std::shared_ptr<std::atomic<bool>> terminal_unlocked_shared = std::make_shared<std::atomic<bool>>(false);
  std::uint8_t terminal_verify_failures = 0;

  // Terminals this session opened or attached: number to term id. Numbers
  // of live ones are skipped after a wrap.
  wevi_proto::event::TerminalNumbers term_numbers;
  std::map<std::uint16_t, std::string> terminals;
  // The terminal service's channel to this session (set by the session loop).
  std::shared_ptr<TerminalEventQueue> terminal_events;
  // The session's loopback and TCP tunnels, from authentication to the end.
  std::shared_ptr<tunnel::HostTunnelSession> tunnels;

  // Set by the session loop; absent when the dispatcher runs alone (tests),
  // in which case later answers are dropped.
  std::shared_ptr<RepliesQueue> replies;
  std::shared_ptr<WorkerSlots> commit_slots;
  std::shared_ptr<WorkerSlots> readiness_slots;
};

// Deletes the part files of unfinished uploads and the temporary copies of
// open downloads; the session's end calls it.
void discard_session_transfers(ArmsState& arms);

}  // namespace wevi_zivara::server
