#include "zivara/pty/session_manager.hpp"

#include <pthread.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "zivara/pty/file_text.hpp"
#include "zivara/pty/mux.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::pty {

namespace {

using Summary = wevi_proto::ZivaraTerminalSummary;
using platform_pty::UnixPtyReader;

std::string normalized_command(std::string_view s) {
  s = trim_ascii_space(s);
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

const rt::Clock& clock_of(const PtyHost& host) { return host.clock ? *host.clock : rt::system_clock(); }

std::uint16_t clamp16(std::uint16_t v, std::uint16_t lo, std::uint16_t hi) { return std::clamp(v, lo, hi); }

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

std::vector<Summary> sorted_summaries(PtyRegistry& sessions) {
  std::vector<Summary> list;
  {
    std::lock_guard registry(sessions.mutex);
    for (auto& [id, entry] : sessions.sessions) {
      std::lock_guard record(entry.state->mutex);
      list.push_back(entry.state->state.summary());
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Summary& a, const Summary& b) { return a.created_at_ms < b.created_at_ms; });
  return list;
}

void send_metadata(PtyConnections& connections, const std::vector<Summary>& list) {
  std::lock_guard lock(connections.mutex);
  for (auto it = connections.senders.begin(); it != connections.senders.end();) {
    if (!it->second->send(PtyMetadata{list}))
      it = connections.senders.erase(it);
    else
      ++it;
  }
}

// Stores the status of a reaped child; call with the child lock held.
void store_status(UnixPtyReader& reader, int status) {
  reader.normal_exit = WIFEXITED(status) ? 1 : 0;
  reader.exit_code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 0;
  reader.reaped = true;
  reader.child->reaped = true;
}

bool try_poll_child_exit(UnixPtyReader& reader) {
  if (reader.reaped || !reader.child) return true;
  std::lock_guard lock(reader.child->mutex);
  if (reader.child->reaped) {
    reader.reaped = true;
    return true;
  }
  int status = 0;
  if (reader.child->pid > 0 && ::waitpid(reader.child->pid, &status, WNOHANG) == reader.child->pid) {
    store_status(reader, status);
    return true;
  }
  return false;
}

std::pair<bool, std::uint8_t> reap_child_bounded(UnixPtyReader& reader, bool force) {
  const auto stored = [&] { return std::pair{reader.normal_exit != 0, static_cast<std::uint8_t>(reader.exit_code)}; };
  if (reader.reaped || !reader.child) return stored();
  for (int check = 0; check < 8; ++check) {
    if (check > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (try_poll_child_exit(reader)) return stored();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (force) {
    reader.child->signal(SIGKILL, true);
    reader.child->signal(SIGKILL, false);
  }
  reader.wait_child();
  if (reader.normal_exit == 0) reader.exit_code = 0;
  return stored();
}

void finalize_exited_session(const std::string& term_id, FlowGate& gate, PtyRegistry& sessions,
                             PtyConnections& connections, bool status_known, std::int32_t exit_code) {
  std::vector<std::pair<std::uint16_t, PtyChannelRef>> viewers;
  bool closed = false;
  {
    std::lock_guard lock(gate.mutex);
    gate.state.exited = true;
    gate.state.exit_code = status_known ? std::optional(exit_code) : std::nullopt;
    closed = gate.state.closed;
    for (auto& [key, v] : gate.state.viewers) viewers.emplace_back(v.term_num, v.sender);
  }
  gate.cv.notify_all();
  if (!closed) {
    std::lock_guard lock(sessions.mutex);
    if (auto* entry = sessions.find(term_id)) entry->control.reset();
  }
  const std::string reason = exit_reason(status_known, exit_code);
  for (auto& [num, sender] : viewers) {
    sender->send(PtyExited{.term_num = num,
                           .exit_code = status_known ? std::optional(exit_code) : std::nullopt,
                           .term_id = term_id,
                           .reason = reason});
  }
  send_metadata(connections, sorted_summaries(sessions));
}

struct ReaderTask {
  std::string term_id;
  std::shared_ptr<FlowGate> gate;
  UnixPtyReader reader;
  std::shared_ptr<PtyRegistry> sessions;
  std::shared_ptr<PtyConnections> connections;
  const rt::Clock* clock;

  void run() {
    std::vector<char> buffer(kPtyReadChunk);
    PtyWakeList wakes;
    const std::function<void()> wake_viewers = [&wakes] { wakes.wake_all(); };
    bool force = false;
    while (true) {
      {
        // A closed session never reads the clock again: the host that closed it may be
        // gone with its clock (the reader is not joined).
        std::unique_lock lock(gate->mutex);
        const auto blocked = [&] { return !gate->state.closed && gate->state.is_credit_blocked(clock->now()); };
        if (blocked() && !wakes.channels.empty()) {
          // The viewers that hold the credit have to see their output first.
          lock.unlock();
          wakes.wake_all();
          lock.lock();
        }
        while (blocked()) gate->cv.wait_for(lock, std::chrono::milliseconds(250));
        if (gate->state.closed) {
          force = true;
          break;
        }
      }
      auto got = reader.read(buffer, std::chrono::milliseconds(200), wake_viewers);
      if (!got) break;
      if (got->timed_out) {
        if (try_poll_child_exit(reader)) break;
        continue;
      }
      if (got->end_of_output) break;
      dispatch_pty_chunk(*gate, *sessions, *connections, std::string_view(buffer.data(), got->bytes), &wakes);
      if (wakes.bytes >= kPtyWakeBatch) wakes.wake_all();
    }
    wakes.wake_all();
    const auto [normal_exit, code] = reap_child_bounded(reader, force);
    std::optional<std::int32_t> from_file;
    if (reader.exit_path) {
      if (const auto text = vault::read_whole_text(*reader.exit_path)) from_file = parse_exit_code_text(*text);
      std::error_code ec;
      fs::remove(*reader.exit_path, ec);
    }
    if (reader.conf_path) {
      std::error_code ec;
      fs::remove(*reader.conf_path, ec);
    }
    if (from_file) {
      finalize_exited_session(term_id, *gate, *sessions, *connections, true, *from_file);
    } else {
      finalize_exited_session(term_id, *gate, *sessions, *connections, normal_exit, code);
    }
  }
};

std::string new_term_id() { return "term-" + vault::random_uuid_hex().substr(0, 12); }

std::optional<std::string> trimmed_title(std::optional<std::string_view> title) {
  if (!title) return std::nullopt;
  const auto t = trim_ascii_space(*title);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// ---- event queue ----

bool PtyEventQueue::send(PtyOutboundEvent event) {
  if (!send_quietly(std::move(event))) return false;
  wake();
  return true;
}

bool PtyEventQueue::send_quietly(PtyOutboundEvent event) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (std::holds_alternative<PtyMetadata>(event)) {
    std::erase_if(events_, [](const PtyOutboundEvent& e) { return std::holds_alternative<PtyMetadata>(e); });
  } else if (const auto* out = std::get_if<PtyOutput>(&event)) {
    output_bytes_ += out->data.size();
  }
  events_.push_back(std::move(event));
  return true;
}

void PtyEventQueue::wake() { cv_.notify_one(); }

bool PtyEventQueue::closed() const { return closed_.load(std::memory_order_acquire); }

std::optional<PtyOutboundEvent> PtyEventQueue::receive(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [&] { return !events_.empty() || closed_; });
  if (events_.empty()) return std::nullopt;
  PtyOutboundEvent e = std::move(events_.front());
  events_.pop_front();
  if (const auto* out = std::get_if<PtyOutput>(&e)) output_bytes_ -= out->data.size();
  return e;
}

std::optional<PtyOutboundEvent> PtyEventQueue::try_receive() { return receive(std::chrono::steady_clock::now()); }

void PtyEventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_.store(true, std::memory_order_release);
    events_.clear();
    output_bytes_ = 0;
  }
  cv_.notify_all();
}

std::size_t PtyEventQueue::queued_output_bytes() const {
  std::lock_guard lock(mutex_);
  return output_bytes_;
}

// ---- the record ----

ManagedPtyEntry* PtyRegistry::find(std::string_view term_id) {
  for (auto& [id, entry] : sessions)
    if (id == term_id) return &entry;
  return nullptr;
}

std::string_view terminal_run_state(std::string_view foreground_cmd, std::string_view shell) {
  const std::string fg = normalized_command(foreground_cmd), sh = normalized_command(shell);
  const bool idle = fg == sh || ends_with(fg, "/" + sh) || ends_with(fg, "\\" + sh + ".exe") || fg == sh + ".exe";
  return idle ? wevi_proto::kTerminalIdleShell : wevi_proto::kTerminalRunningTask;
}

Summary PtyInnerState::summary() const {
  Summary s;
  s.term_id = term_id;
  s.custom_title = custom_title;
  s.osc_title = vt.title();
  s.shell = shell;
  if (!vt.cwd().empty()) {
    s.cwd = vt.cwd();
  } else if (!session_cwd.empty()) {
    s.cwd = session_cwd;
  } else {
    s.cwd = probe_process_cwd(pid).value_or("");
  }
  s.pid = pid;
  s.cols = vt.cols();
  s.rows = vt.rows();
  if (exited) {
    s.state = wevi_proto::kTerminalExited;
    s.foreground_cmd = shell;
  } else {
    const std::string fg = stored_foreground_cmd.empty() ? probe_foreground_cmd(pid, shell) : stored_foreground_cmd;
    if (fg.empty()) {
      s.state = wevi_proto::kTerminalIdleShell;
      s.foreground_cmd = shell;
    } else {
      s.state = terminal_run_state(fg, shell);
      s.foreground_cmd = fg;
    }
  }
  s.exit_code = exit_code;
  s.current_offset = current_offset;
  s.bell_pending = bell_pending;
  s.created_at_ms = created_at_ms;
  s.attached_viewers = static_cast<std::uint8_t>(std::min<std::size_t>(viewers.size(), 255));
  return s;
}

namespace {
std::uint64_t effective_window(const ViewerAttachment& v) {
  return std::clamp<std::uint32_t>(v.window, kPtyMinWindow, kPtyMaxWindow);
}
}  // namespace

bool PtyInnerState::is_credit_blocked(rt::MonoTime now) const {
  if (closed || viewers.empty()) return false;
  bool any_fresh = false;
  for (const auto& [key, v] : viewers) {
    const auto age = now > v.last_ack_at ? now - v.last_ack_at : rt::MonoTime::duration::zero();
    // A viewer whose connection has gone waits for pruning and holds nobody back.
    if (age > kPtyViewerFreshness || v.sender->closed()) continue;
    any_fresh = true;
    const std::uint64_t unacked = current_offset > v.acked_offset ? current_offset - v.acked_offset : 0;
    if (unacked < effective_window(v)) return false;
  }
  return any_fresh;
}

bool PtyInnerState::feed_viewer(ViewerAttachment& v) {
  const std::uint64_t window = effective_window(v);
  if (v.sent_offset - v.acked_offset + v.behind >= window) return false;  // paused
  if (v.sent_offset < replay_base_offset) {
    // Those bytes are gone: the viewer skips to what the replay holds. What it
    // was sent before still sits in its queue until it acknowledges that.
    v.behind += v.sent_offset - v.acked_offset;
    v.skipped_end = v.sent_offset;
    v.skipped_acked = v.acked_offset;
    v.sent_offset = v.acked_offset = replay_base_offset;
  }
  const std::uint64_t limit = std::min(current_offset, v.acked_offset + window - v.behind);
  const bool sends = v.sent_offset < limit;
  while (v.sent_offset < limit) {
    const std::uint64_t end = std::min<std::uint64_t>(limit, v.sent_offset + kPtyEventMaxData);
    v.sender->send_quietly(PtyOutput{.term_num = v.term_num,
                                     .offset = v.sent_offset,
                                     .term_id = term_id,
                                     .data = replay.copy(v.sent_offset - replay_base_offset, end - v.sent_offset)});
    v.sent_offset = end;
  }
  return sends;
}

bool PtyInnerState::acknowledge(ViewerAttachment& v, std::uint64_t offset, std::uint32_t window, rt::MonoTime now) {
  if (offset > v.skipped_end) {
    v.behind = 0;  // past the skip: all before it was consumed
  } else if (offset > v.skipped_acked) {
    v.behind -= std::min(v.behind, offset - v.skipped_acked);
    v.skipped_acked = offset;
  }
  v.acked_offset = std::min(std::max(v.acked_offset, offset), v.sent_offset);
  if (window >= kPtyMinWindow) v.window = window;
  v.last_ack_at = now;
  return !v.sender->closed() && feed_viewer(v);
}

void PtyWakeList::add(const PtyChannelRef& channel) {
  if (std::find(channels.begin(), channels.end(), channel) == channels.end()) channels.push_back(channel);
}

void PtyWakeList::wake_all() {
  for (const auto& channel : channels) channel->wake();
  channels.clear();
  bytes = 0;
}

void dispatch_pty_chunk(FlowGate& gate, PtyRegistry& sessions, PtyConnections& connections, std::string_view bytes,
                        PtyWakeList* deferred) {
  vt::VtFeedEvents events;
  PtyWakeList now;
  PtyWakeList& wakes = deferred ? *deferred : now;
  {
    std::lock_guard lock(gate.mutex);
    PtyInnerState& s = gate.state;
    const std::uint64_t start = s.current_offset;
    events = s.vt.feed(bytes);
    if (events.bell) s.bell_pending = true;
    if (events.cwd) s.session_cwd = *events.cwd;
    std::optional<std::string> clipboard;
    if (events.clipboard) {
      if (auto decoded = ws::base64_decode(*events.clipboard)) {
        std::string text(decoded->begin(), decoded->end());
        if (valid_utf8(text)) clipboard = std::move(text);
      }
    }
    const std::size_t n = bytes.size();
    const std::size_t held = s.replay.size();
    if (held + n <= kPtyReplayLimit) {
      s.replay.append(bytes);
    } else if (n < kPtyReplayLimit) {
      const std::size_t drop = std::min(held + n - kPtyReplayLimit, held);
      s.replay.drop_front(drop);
      s.replay_base_offset += drop;
      s.replay.append(bytes);
    } else {
      s.replay.clear();
      s.replay.append(bytes.substr(n - kPtyReplayLimit));
      s.replay_base_offset = start + n - kPtyReplayLimit;
    }
    s.current_offset = start + n < start ? UINT64_MAX : start + n;
    std::erase_if(s.viewers, [](const auto& kv) { return kv.second.sender->closed(); });
    for (auto& [key, v] : s.viewers) {
      if (s.feed_viewer(v)) wakes.add(v.sender);
      // A paused viewer gets no clipboard either: it has not seen the output that set it.
      if (clipboard && v.sent_offset == s.current_offset) {
        v.sender->send(PtyClipboard{.term_id = s.term_id, .text = *clipboard});
      }
    }
  }
  wakes.bytes += bytes.size();
  if (!deferred) wakes.wake_all();
  if (events.title || events.cwd || events.bell) {
    auto list = sorted_summaries(sessions);
    if (!list.empty()) send_metadata(connections, list);
  }
}

std::string exit_reason(bool status_known, std::int32_t exit_code) {
  if (!status_known) return "terminated";
  if (exit_code == 0) return "exited_ok";
  return fmt::format("exited_code_{}", exit_code);
}

std::optional<std::int32_t> parse_exit_code_text(std::string_view text) {
  text = trim_ascii_space(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// ---- the manager ----

std::shared_ptr<PtySessionManager> PtySessionManager::with_mux_dir(const PtyHost& host, fs::path mux_dir) {
  const bool is_private = prepare_private_mux_dir(mux_dir, host.env.uid).has_value();
  return std::shared_ptr<PtySessionManager>(new PtySessionManager(host, std::move(mux_dir), is_private));
}

PtySessionManager::PtySessionManager(const PtyHost& host, fs::path mux_dir, bool mux_dir_private)
    : host_(host), mux_dir_(std::move(mux_dir)), mux_dir_private_(mux_dir_private) {}

// Like the end of the host process: every reader stops and reaps its own child (a
// multiplexer client; the multiplexer sessions live on), nothing is terminated.
PtySessionManager::~PtySessionManager() {
  std::lock_guard registry(sessions_->mutex);
  for (auto& [id, entry] : sessions_->sessions) {
    {
      std::lock_guard record(entry.state->mutex);
      entry.state->state.closed = true;
      entry.state->state.viewers.clear();
    }
    entry.state->cv.notify_all();
  }
}

std::size_t PtySessionManager::active_count() {
  std::lock_guard registry(sessions_->mutex);
  std::size_t n = 0;
  for (auto& [id, entry] : sessions_->sessions) {
    std::lock_guard record(entry.state->mutex);
    if (!entry.state->state.exited) ++n;
  }
  return n;
}

void PtySessionManager::start_reader(const std::string& term_id, std::shared_ptr<FlowGate> gate, UnixPtyReader reader) {
  auto task = std::make_shared<ReaderTask>(
      ReaderTask{term_id, std::move(gate), std::move(reader), sessions_, connections_, &clock_of(host_)});
  std::thread thread([task] { task->run(); });
  // Thread names hold 15 bytes.
  const std::string name = fmt::format("wevi-pty-{}", term_id).substr(0, 15);
  ::pthread_setname_np(thread.native_handle(), name.c_str());
  thread.detach();
}

Result<void> PtySessionManager::check_viewer_limits(std::string_view conn_id, const PtyInnerState* joining) {
  std::size_t of_connection = 0;
  for (auto& [id, entry] : sessions_->sessions) {
    if (&entry.state->state == joining) {
      // The caller holds this record's lock already.
      for (const auto& [key, v] : joining->viewers) of_connection += key.first == conn_id;
      continue;
    }
    std::lock_guard record(entry.state->mutex);
    for (const auto& [key, v] : entry.state->state.viewers) of_connection += key.first == conn_id;
  }
  if (of_connection >= kPtyMaxViewersPerConnection) {
    return std::unexpected(
        fmt::format("SESSION_LIMIT: at most {} terminal viewers per connection", kPtyMaxViewersPerConnection));
  }
  if (joining && joining->viewers.size() >= kPtyMaxViewersPerSession) {
    return std::unexpected(
        fmt::format("SESSION_LIMIT: at most {} viewers per terminal session", kPtyMaxViewersPerSession));
  }
  return {};
}

Result<HydratedTerminalSession> PtySessionManager::open_terminal(std::string_view conn_id, std::uint16_t term_num,
                                                                 const OpenTerminalFields& fields,
                                                                 PtyChannelRef sender) {
  adopt_orphan_mux_sessions();
  {
    std::lock_guard registry(sessions_->mutex);
    std::vector<std::pair<std::uint64_t, std::string>> exited;
    for (auto& [id, entry] : sessions_->sessions) {
      std::lock_guard record(entry.state->mutex);
      if (entry.state->state.exited) exited.emplace_back(entry.state->state.created_at_ms, id);
    }
    if (exited.size() > kPtyKeptExitedSessions) {
      std::stable_sort(exited.begin(), exited.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 0; i + kPtyKeptExitedSessions < exited.size(); ++i) {
        std::erase_if(sessions_->sessions, [&](const auto& kv) { return kv.first == exited[i].second; });
      }
    }
  }
  {
    std::lock_guard registry(sessions_->mutex);
    std::size_t live = 0;
    for (auto& [id, entry] : sessions_->sessions) {
      std::lock_guard record(entry.state->mutex);
      if (!entry.state->state.exited) ++live;
    }
    if (live >= kPtyMaxLiveSessions) {
      return std::unexpected(
          fmt::format("SESSION_TERMINAL_LIMIT: reached maximum {} concurrent PTY sessions", kPtyMaxLiveSessions));
    }
    if (auto limits = check_viewer_limits(conn_id, nullptr); !limits) return std::unexpected(limits.error());
  }
  const std::uint16_t cols = clamp16(fields.cols, 20, 400), rows = clamp16(fields.rows, 6, 200);
  const std::string term_id = new_term_id();
  const std::uint64_t created_at_ms = clock_of(host_).unix_millis();
  const auto title = trimmed_title(fields.custom_title);
  auto spawned = spawn_native_pty(host_, mux_dir_, term_id, title, fields.persistent, cols, rows, fields.shell,
                                  fields.cwd, fields.env);
  if (!spawned) return std::unexpected(spawned.error());

  auto gate = std::make_shared<FlowGate>(cols, rows);
  HydratedTerminalSession result;
  result.hydrate_mode = "delta";
  result.term_num = term_num;
  {
    std::lock_guard record(gate->mutex);
    PtyInnerState& s = gate->state;
    s.term_id = term_id;
    s.shell = spawned->shell_label;
    s.session_cwd = fields.cwd.value_or("");
    s.custom_title = title;
    s.created_at_ms = created_at_ms;
    s.pid = spawned->pid;
    s.persistent = fields.persistent;
    s.viewers[{std::string(conn_id), term_num}] = ViewerAttachment{.conn_id = std::string(conn_id),
                                                                   .term_num = term_num,
                                                                   .last_ack_at = clock_of(host_).now(),
                                                                   .sender = std::move(sender)};
    result.summary = s.summary();
  }
  {
    std::lock_guard registry(sessions_->mutex);
    std::erase_if(sessions_->sessions, [&](const auto& kv) { return kv.first == term_id; });
    sessions_->sessions.emplace_back(term_id, ManagedPtyEntry{gate, spawned->control});
  }
  start_reader(term_id, gate, std::move(spawned->reader));
  broadcast_metadata();
  return result;
}

void PtySessionManager::adopt_orphan_mux_sessions() {
  if (!mux_dir_private_ || host_.mux == nullptr) return;
  const std::uint64_t now = clock_of(host_).unix_millis();
  const std::uint64_t last = last_adopt_ms_.load();
  if (last != 0 && (now > last ? now - last : 0) < 5000) return;
  last_adopt_ms_.store(now);
  for (const auto& d : discover_live_mux_sessions(host_, mux_dir_)) {
    {
      std::lock_guard registry(sessions_->mutex);
      if (sessions_->find(d.session_name)) continue;
    }
    auto attached = attach_existing_mux_session(host_, mux_dir_, d.session_name, d.cols, d.rows, d.shell, d.pane_pid);
    if (!attached) continue;
    auto gate = std::make_shared<FlowGate>(d.cols, d.rows);
    {
      std::lock_guard record(gate->mutex);
      PtyInnerState& s = gate->state;
      s.term_id = d.session_name;
      s.shell = attached->shell_label;
      s.stored_foreground_cmd = d.current_command;
      s.session_cwd = d.cwd;
      s.custom_title = d.title;
      s.created_at_ms = d.created_at_ms;
      s.pid = attached->pid;
      s.persistent = true;
    }
    {
      std::lock_guard registry(sessions_->mutex);
      // Registered meanwhile by an overlapping pass: dropping our client ends only it.
      if (sessions_->find(d.session_name)) continue;
      sessions_->sessions.emplace_back(d.session_name, ManagedPtyEntry{gate, attached->control});
    }
    start_reader(d.session_name, gate, std::move(attached->reader));
  }
}

Result<HydratedTerminalSession> PtySessionManager::attach_terminal(std::string_view conn_id, std::string_view term_id,
                                                                   std::uint16_t term_num, std::uint16_t cols,
                                                                   std::uint16_t rows,
                                                                   std::optional<std::uint64_t> known_offset,
                                                                   PtyChannelRef sender) {
  adopt_orphan_mux_sessions();
  std::shared_ptr<FlowGate> gate;
  std::shared_ptr<NativePtyControl> control;
  HydratedTerminalSession result;
  result.term_num = term_num;
  bool resize = false;
  const std::uint16_t c = clamp16(cols, 20, 400), r = clamp16(rows, 6, 200);
  {
    std::lock_guard registry(sessions_->mutex);
    auto* entry = sessions_->find(term_id);
    if (!entry) return std::unexpected(fmt::format("terminal session '{}' not found", term_id));
    gate = entry->state;
    control = entry->control;
    std::lock_guard record(gate->mutex);
    PtyInnerState& s = gate->state;
    const ViewerKey key{std::string(conn_id), term_num};
    if (!s.viewers.contains(key)) {
      if (auto limits = check_viewer_limits(conn_id, &s); !limits) return std::unexpected(limits.error());
    }
    s.bell_pending = false;
    resize = cols != 0 && rows != 0 && !s.exited && (c != s.vt.cols() || r != s.vt.rows());
    if (resize) s.vt.resize(c, r);
    if (known_offset && s.replay_base_offset <= *known_offset && *known_offset <= s.current_offset && !resize) {
      result.hydrate_mode = "delta";
      const std::size_t from = *known_offset - s.replay_base_offset;
      result.payload = s.replay.copy(from, s.replay.size() - from);
    } else {
      result.hydrate_mode = "vt_snapshot";
      result.payload = s.vt.serialize_ansi_snapshot();
    }
    s.viewers[key] = ViewerAttachment{.conn_id = key.first,
                                      .term_num = term_num,
                                      .acked_offset = s.current_offset,
                                      .sent_offset = s.current_offset,
                                      .last_ack_at = clock_of(host_).now(),
                                      .sender = std::move(sender)};
    result.summary = s.summary();
  }
  gate->cv.notify_all();
  if (resize && control) (void)control->resize(c, r, 0, 0);
  broadcast_metadata();
  return result;
}

void PtySessionManager::detach_terminal(std::string_view conn_id, std::string_view term_id) {
  {
    std::lock_guard registry(sessions_->mutex);
    if (auto* entry = sessions_->find(term_id)) {
      {
        std::lock_guard record(entry->state->mutex);
        std::erase_if(entry->state->state.viewers, [&](const auto& kv) { return kv.first.first == conn_id; });
      }
      entry->state->cv.notify_all();
    }
  }
  broadcast_metadata();
}

Result<std::vector<Summary>> PtySessionManager::rename_terminal(std::string_view term_id,
                                                                std::optional<std::string_view> custom_title) {
  std::optional<std::string> title;
  if (custom_title) {
    const auto t = trim_ascii_space(*custom_title);
    if (!t.empty()) title = first_scalar_values(t, 64);
  }
  std::shared_ptr<NativePtyControl> control;
  {
    std::lock_guard registry(sessions_->mutex);
    auto* entry = sessions_->find(term_id);
    if (!entry) return std::unexpected(fmt::format("terminal session '{}' not found", term_id));
    std::lock_guard record(entry->state->mutex);
    entry->state->state.custom_title = title;
    control = entry->control;
  }
  if (title && control) control->rename_session(*title);
  broadcast_metadata();
  return list_terminals();
}

Result<void> PtySessionManager::close_terminal(std::string_view term_id, bool force_kill) {
  std::optional<ManagedPtyEntry> taken;
  {
    std::lock_guard registry(sessions_->mutex);
    auto it = std::find_if(sessions_->sessions.begin(), sessions_->sessions.end(),
                           [&](const auto& kv) { return kv.first == term_id; });
    if (it != sessions_->sessions.end()) {
      taken = std::move(it->second);
      sessions_->sessions.erase(it);
    }
  }
  if (taken) {
    {
      std::lock_guard record(taken->state->mutex);
      taken->state->state.closed = true;
      taken->state->state.viewers.clear();
    }
    taken->state->cv.notify_all();
    if (taken->control) taken->control->terminate(force_kill);
  }
  broadcast_metadata();
  return {};
}

void PtySessionManager::close_all_terminals(bool force) {
  std::vector<std::pair<std::string, ManagedPtyEntry>> taken;
  {
    std::lock_guard registry(sessions_->mutex);
    taken.swap(sessions_->sessions);
  }
  for (auto& [id, entry] : taken) {
    {
      std::lock_guard record(entry.state->mutex);
      entry.state->state.closed = true;
      entry.state->state.viewers.clear();
    }
    entry.state->cv.notify_all();
    if (entry.control) entry.control->terminate(force);
  }
  broadcast_metadata();
}

std::vector<Summary> PtySessionManager::list_terminals() {
  adopt_orphan_mux_sessions();
  return sorted_summaries(*sessions_);
}

void PtySessionManager::broadcast_metadata() { send_metadata(*connections_, list_terminals()); }

Result<std::shared_ptr<NativePtyControl>> PtySessionManager::find_control_by_term_num(std::string_view conn_id,
                                                                                      std::uint16_t term_num,
                                                                                      bool clear_bell) {
  std::lock_guard registry(sessions_->mutex);
  const ViewerKey key{std::string(conn_id), term_num};
  for (auto& [id, entry] : sessions_->sessions) {
    std::lock_guard record(entry.state->mutex);
    if (!entry.state->state.viewers.contains(key)) continue;
    if (clear_bell) entry.state->state.bell_pending = false;
    if (!entry.control) return std::unexpected(std::string("terminal session has exited"));
    return entry.control;
  }
  return std::unexpected(fmt::format("no attached terminal for term_num {}", term_num));
}

Result<void> PtySessionManager::write_by_term_num(std::string_view conn_id, std::uint16_t term_num,
                                                  std::string_view bytes) {
  auto control = find_control_by_term_num(conn_id, term_num, true);
  if (!control) return std::unexpected(control.error());
  return (*control)->write_input(bytes);
}

Result<void> PtySessionManager::signal_by_term_num(std::string_view conn_id, std::uint16_t term_num,
                                                   std::uint8_t code) {
  auto control = find_control_by_term_num(conn_id, term_num, false);
  if (!control) return std::unexpected(control.error());
  return (*control)->send_signal(code);
}

Result<void> PtySessionManager::resize_by_term_num(std::string_view conn_id, std::uint16_t term_num, std::uint16_t cols,
                                                   std::uint16_t rows, std::uint16_t pixel_width,
                                                   std::uint16_t pixel_height) {
  cols = clamp16(cols, vt::VtScreenBuffer::kMinCols, vt::VtScreenBuffer::kMaxCols);
  rows = clamp16(rows, vt::VtScreenBuffer::kMinRows, vt::VtScreenBuffer::kMaxRows);
  std::shared_ptr<NativePtyControl> control;
  {
    std::lock_guard registry(sessions_->mutex);
    const ViewerKey key{std::string(conn_id), term_num};
    for (auto& [id, entry] : sessions_->sessions) {
      std::lock_guard record(entry.state->mutex);
      if (!entry.state->state.viewers.contains(key)) continue;
      if (!entry.state->state.exited && entry.control) {
        entry.state->state.vt.resize(cols, rows);
        control = entry.control;
      }
      break;
    }
  }
  if (!control) return {};
  return control->resize(cols, rows, pixel_width, pixel_height);
}

void PtySessionManager::ack_by_term_num(std::string_view conn_id, std::uint16_t term_num, std::uint64_t acked_offset,
                                        std::uint32_t window) {
  std::lock_guard registry(sessions_->mutex);
  const ViewerKey key{std::string(conn_id), term_num};
  for (auto& [id, entry] : sessions_->sessions) {
    PtyChannelRef fed;
    {
      std::lock_guard record(entry.state->mutex);
      PtyInnerState& s = entry.state->state;
      auto it = s.viewers.find(key);
      if (it == s.viewers.end()) continue;
      if (s.acknowledge(it->second, acked_offset, window, clock_of(host_).now())) fed = it->second.sender;
    }
    entry.state->cv.notify_all();
    if (fed) fed->wake();
    return;
  }
}

std::vector<PtySessionManager::ViewerCredit> PtySessionManager::viewer_credit(std::string_view term_id) {
  std::vector<ViewerCredit> out;
  std::lock_guard registry(sessions_->mutex);
  if (auto* entry = sessions_->find(term_id)) {
    std::lock_guard record(entry->state->mutex);
    for (const auto& [key, v] : entry->state->state.viewers) {
      out.push_back(
          {v.conn_id, v.term_num, v.acked_offset, v.sent_offset, entry->state->state.current_offset, v.window});
    }
  }
  return out;
}

Result<std::string> PtySessionManager::open_local_co_view(std::string_view term_id) {
  const bool valid =
      !term_id.empty() && term_id.size() <= 64 && std::all_of(term_id.begin(), term_id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
      });
  if (!valid) return std::unexpected(std::string("invalid terminal session identifier"));
  {
    std::lock_guard registry(sessions_->mutex);
    if (!sessions_->find(term_id)) return std::unexpected(fmt::format("terminal session '{}' not found", term_id));
  }
  return pty::open_local_co_view(host_, mux_dir_, term_id);
}

void PtySessionManager::register_connection_listener(std::string_view conn_id, PtyChannelRef sender) {
  std::lock_guard lock(connections_->mutex);
  connections_->senders[std::string(conn_id)] = std::move(sender);
}

void PtySessionManager::on_connection_disconnected(std::string_view conn_id) {
  {
    std::lock_guard lock(connections_->mutex);
    connections_->senders.erase(std::string(conn_id));
  }
  std::vector<std::string> to_close;
  {
    std::lock_guard registry(sessions_->mutex);
    for (auto& [id, entry] : sessions_->sessions) {
      bool removed = false;
      {
        std::lock_guard record(entry.state->mutex);
        PtyInnerState& s = entry.state->state;
        removed = std::erase_if(s.viewers, [&](const auto& kv) { return kv.first.first == conn_id; }) > 0;
        if (removed && !s.persistent && s.viewers.empty()) to_close.push_back(id);
      }
      if (removed) entry.state->cv.notify_all();
    }
  }
  for (const auto& id : to_close) (void)close_terminal(id, true);
  broadcast_metadata();
}

}  // namespace wevi_zivara::pty
