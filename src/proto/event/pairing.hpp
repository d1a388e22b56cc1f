// How a controller pairs the host's messages with its waiting requests, and
// what the unsolicited ones change in its picture of the host. Pure state:
// the client keeps one of each per session behind its own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/event/message.hpp"

namespace wevi_proto::event {

// terminals_snapshot, terminal_exited, loopback_tunnel_data,
// loopback_tunnel_closed, clipboard_data and targets_snapshot: without a
// number they only update the controller's state.
bool is_notification(WrpEvent e);

struct Routed {
  std::optional<WrpRpcMessage> message;    // none: the text did not read; it is dropped
  std::optional<std::uint64_t> number;     // the message's "req_id"
  std::optional<std::uint64_t> completes;  // the waiting request it answers
};

class ReplyPairing {
 public:
  void wait(std::uint64_t req_id) { waiting_.insert(req_id); }
  // The request gave up (time-out, cancel): a late reply is then a stray.
  void forget(std::uint64_t req_id) { waiting_.erase(req_id); }
  std::size_t waiting() const { return waiting_.size(); }

  // Reads one received text and decides which request, if any, it
  // completes (that request stops waiting):
  // - an unreadable text completes nothing (the request runs into its time-out);
  // - an "app_launch_progress" below 100 percent completes nothing;
  // - a numbered message completes the request waiting under its number,
  //   a stray number nothing;
  // - an unnumbered message that is not a notification completes the one
  //   waiting request when exactly one waits.
  Routed route(std::string_view text);

 private:
  std::set<std::uint64_t> waiting_;
};

// What the controller keeps of the host from the messages it receives.
struct HostMirror {
  std::vector<ZivaraTargetSummary> targets;
  std::vector<ZivaraTerminalSummary> terminals;
  std::uint64_t terminals_changes = 0;  // bumped on every terminal list change or exit
  struct ExitReport {
    std::optional<std::int32_t> exit_code;
    std::string reason;
  };
  std::map<std::uint16_t, ExitReport> exits;  // by term_num, until collected
  std::uint64_t pushed_clipboard_seq = 0;     // saturates
  std::string pushed_clipboard;
  std::optional<std::string> kicked_reason;

  // Applies the message's effect; `numbered` tells a reply from a push.
  void apply(const WrpRpcMessage& m, bool numbered);
  // The pushed clipboard when it is newer than `seen` and not empty.
  std::optional<std::pair<std::uint64_t, std::string>> pushed_clipboard_since(std::uint64_t seen) const;
};

inline constexpr std::size_t kLoopbackReceiveLimit = 1'048'576;

// The bytes that loopback tunnels received and their commands have not yet
// taken, per tunnel id. A tunnel whose pending bytes would pass 1 MiB fails
// as a whole (its command gets an error) rather than deliver a stream with a
// hole in it.
class LoopbackReceiveBuffers {
 public:
  void append(std::string_view tunnel_id, std::span<const std::uint8_t> bytes);
  // The pending bytes (removed), or the overflow error once it happened.
  std::expected<std::vector<std::uint8_t>, std::string> take(std::string_view tunnel_id);

 private:
  struct Entry {
    std::vector<std::uint8_t> bytes;
    bool overflowed = false;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace wevi_proto::event
