#include "proto/event/pairing.hpp"

#include <algorithm>

#include "proto/event/error_texts.hpp"
#include "proto/request/request.hpp"

namespace wevi_proto::event {

bool is_notification(WrpEvent e) {
  switch (e) {
    case WrpEvent::TerminalsSnapshot:
    case WrpEvent::TerminalExited:
    case WrpEvent::LoopbackTunnelData:
    case WrpEvent::LoopbackTunnelClosed:
    case WrpEvent::ClipboardData:
    case WrpEvent::TargetsSnapshot:
      return true;
    default:
      return false;
  }
}

Routed ReplyPairing::route(std::string_view text) {
  Routed out;
  out.number = scan_request_id(text);  // the same rule the host uses for requests
  auto message = WrpRpcMessage::deserialize_json(text);
  if (!message) return out;
  out.message = std::move(*message);
  if (const auto* p = out.message->get<AppLaunchProgress>(); p && p->progress_pct < 100) return out;
  if (out.number) {
    if (waiting_.erase(*out.number)) out.completes = out.number;
    return out;
  }
  if (!is_notification(out.message->event()) && waiting_.size() == 1) {
    out.completes = *waiting_.begin();
    waiting_.clear();
  }
  return out;
}

void HostMirror::apply(const WrpRpcMessage& m, bool numbered) {
  if (const auto* w = m.get<Welcome>()) {
    targets = w->targets;
  } else if (const auto* t = m.get<TargetsSnapshot>()) {
    targets = t->targets;
  } else if (const auto* s = m.get<TerminalsSnapshot>()) {
    terminals = s->sessions;
    ++terminals_changes;
  } else if (const auto* a = m.get<TerminalAttached>()) {
    auto it = std::find_if(terminals.begin(), terminals.end(),
                           [&](const ZivaraTerminalSummary& t) { return t.term_id == a->summary.term_id; });
    if (it != terminals.end())
      *it = a->summary;
    else
      terminals.push_back(a->summary);
  } else if (const auto* x = m.get<TerminalExited>()) {
    exits[x->term_num] = ExitReport{x->exit_code, x->reason};
    ++terminals_changes;
  } else if (const auto* c = m.get<ClipboardData>(); c && !numbered) {
    if (c->text != pushed_clipboard) {
      if (pushed_clipboard_seq != UINT64_MAX) ++pushed_clipboard_seq;
      pushed_clipboard = c->text;
    }
  } else if (const auto* k = m.get<SessionKicked>()) {
    // The code stays with the text: the window words a code it knows itself.
    kicked_reason = call_error_text(k->reason_code, k->message);
  }
}

std::optional<std::pair<std::uint64_t, std::string>> HostMirror::pushed_clipboard_since(std::uint64_t seen) const {
  if (pushed_clipboard_seq <= seen || pushed_clipboard.empty()) return std::nullopt;
  return std::make_pair(pushed_clipboard_seq, pushed_clipboard);
}

void LoopbackReceiveBuffers::append(std::string_view tunnel_id, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto it = entries_.find(tunnel_id);
  if (it == entries_.end()) it = entries_.emplace(std::string(tunnel_id), Entry{}).first;
  Entry& e = it->second;
  if (e.overflowed) return;
  if (e.bytes.size() + bytes.size() > kLoopbackReceiveLimit) {
    e.overflowed = true;
    e.bytes.clear();
    e.bytes.shrink_to_fit();
    return;
  }
  e.bytes.insert(e.bytes.end(), bytes.begin(), bytes.end());
}

std::expected<std::vector<std::uint8_t>, std::string> LoopbackReceiveBuffers::take(std::string_view tunnel_id) {
  auto it = entries_.find(tunnel_id);
  if (it == entries_.end()) return std::vector<std::uint8_t>{};
  if (it->second.overflowed)
    return std::unexpected("loopback tunnel receive buffer overflow: more than 1048576 bytes were pending");
  std::vector<std::uint8_t> out = std::move(it->second.bytes);
  entries_.erase(it);
  return out;
}

}  // namespace wevi_proto::event
