// The terminal session manager and its output pump against real bash sessions (and tmux
// for persistent ones), read by test connections that acknowledge as a controller does.
#include "zivara/pty/session_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>

#include <fmt/format.h>

#include "support/sanitizers.hpp"
#include "zivara/pty/mux.hpp"
#include "zivara/pty_service/service_support.hpp"

namespace {

using namespace wevi_zivara::pty;
using namespace wevi_test;
using namespace std::chrono_literals;

// Output of `bytes` characters, then a marker the echo of the command line cannot show.
std::string flood_command(std::size_t bytes, std::string_view marker) {
  return fmt::format("head -c {} /dev/zero | tr '\\0' y; printf '%s-%s\\n' {} done\n", bytes, marker);
}

std::string marker_text(std::string_view marker) { return fmt::format("{}-done", marker); }

struct OpenedSession {
  std::string term_id;
  std::uint32_t pid = 0;
};

OpenedSession open_bash(ServiceLab& lab, TestConn& conn, std::uint16_t term_num, bool persistent = false) {
  auto opened = lab.manager->open_terminal(conn.id, term_num, lab.bash(persistent), conn.queue);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error());
  if (!opened) return {};
  EXPECT_EQ(opened->hydrate_mode, "delta");
  EXPECT_TRUE(opened->payload.empty());
  return {opened->summary.term_id, opened->summary.pid};
}

TEST(PtyPump, ChunksSplitIntoEventsAndReplayKeepsTheLatestBytes) {
  FlowGate gate(80, 24);
  PtyRegistry registry;
  PtyConnections connections;
  auto queue = std::make_shared<PtyEventQueue>();
  gate.state.term_id = "t";
  gate.state.viewers[{"c", 7}] = ViewerAttachment{.conn_id = "c", .term_num = 7, .window = 1u << 20, .sender = queue};
  dispatch_pty_chunk(gate, registry, connections, std::string(40000, 'a'));
  auto first = queue->try_receive(), second = queue->try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<PtyOutput>(*first).offset, 0u);
  EXPECT_EQ(std::get<PtyOutput>(*first).data.size(), 32768u);
  EXPECT_EQ(std::get<PtyOutput>(*second).offset, 32768u);
  EXPECT_EQ(std::get<PtyOutput>(*second).data.size(), 7232u);
  EXPECT_EQ(std::get<PtyOutput>(*second).term_num, 7);
  for (int i = 0; i < 26; ++i) dispatch_pty_chunk(gate, registry, connections, std::string(10000, 'b'));
  EXPECT_EQ(gate.state.current_offset, 300000u);
  EXPECT_EQ(gate.state.replay.size(), kPtyReplayLimit);
  EXPECT_EQ(gate.state.replay_base_offset, 37856u);
  // One chunk larger than the replay keeps only its tail.
  dispatch_pty_chunk(gate, registry, connections, std::string(300000, 'c'));
  EXPECT_EQ(gate.state.replay_base_offset, 600000u - kPtyReplayLimit);
  EXPECT_EQ(gate.state.replay.size(), kPtyReplayLimit);
}

TEST(PtyPump, ClipboardFollowsTheOutputAndBadPayloadsAreDropped) {
  FlowGate gate(80, 24);
  PtyRegistry registry;
  PtyConnections connections;
  auto queue = std::make_shared<PtyEventQueue>();
  gate.state.term_id = "t";
  gate.state.viewers[{"c", 1}] = ViewerAttachment{.conn_id = "c", .term_num = 1, .sender = queue};
  dispatch_pty_chunk(gate, registry, connections, "\x1b]52;c;aGk=\x07");
  ASSERT_TRUE(std::holds_alternative<PtyOutput>(*queue->try_receive()));
  auto clip = queue->try_receive();
  ASSERT_TRUE(clip && std::holds_alternative<PtyClipboard>(*clip));
  EXPECT_EQ(std::get<PtyClipboard>(*clip).text, "hi");
  dispatch_pty_chunk(gate, registry, connections, "\x1b]52;c;!!notbase64\x07");
  dispatch_pty_chunk(gate, registry, connections, "\x1b]52;c;/w==\x07");  // 0xFF: not UTF-8
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(std::holds_alternative<PtyOutput>(*queue->try_receive()));
  EXPECT_FALSE(queue->try_receive().has_value());
}

TEST(PtyPump, ViewerBehindTheReplaySkipsAheadWithinItsWindow) {
  FlowGate gate(80, 24);
  PtyRegistry registry;
  PtyConnections connections;
  wevi_zivara::rt::ManualClock clock;
  auto queue = std::make_shared<PtyEventQueue>();
  gate.state.term_id = "t";
  constexpr std::uint32_t kWindow = 65536;
  const ViewerKey key{"c", 1};
  gate.state.viewers[key] = ViewerAttachment{.conn_id = "c", .term_num = 1, .window = kWindow, .sender = queue};
  auto& viewer = gate.state.viewers[key];
  // Twice the replay goes by: the viewer got one window and is paused.
  for (std::size_t i = 0; i < 2 * kPtyReplayLimit / 16384; ++i)
    dispatch_pty_chunk(gate, registry, connections, std::string(16384, 'x'));
  ASSERT_EQ(queue->queued_output_bytes(), kWindow);
  ASSERT_GT(gate.state.replay_base_offset, std::uint64_t{kWindow});
  // Consumes the queue's events up to `bytes`; the end offset of what it took.
  std::uint64_t consumed = 0;
  const auto consume = [&](std::size_t bytes) {
    for (std::size_t took = 0; took < bytes;) {
      auto e = queue->try_receive();
      if (!e) break;
      const auto& out = std::get<PtyOutput>(*e);
      took += out.data.size();
      consumed = out.offset + out.data.size();
    }
    return consumed;
  };
  // It acknowledges half: it skips to the replay's start but is given only the credit it
  // freed, since the other half still waits in its queue.
  gate.state.acknowledge(viewer, consume(kWindow / 2), kWindow, clock.now());
  EXPECT_EQ(viewer.sent_offset, gate.state.replay_base_offset + kWindow / 2);
  EXPECT_EQ(queue->queued_output_bytes(), kWindow);
  // The rest of the old bytes, acknowledged: the next half of the window.
  gate.state.acknowledge(viewer, consume(kWindow / 2), kWindow, clock.now());
  EXPECT_EQ(consumed, std::uint64_t{kWindow});
  EXPECT_EQ(viewer.sent_offset, gate.state.replay_base_offset + kWindow);
  EXPECT_EQ(queue->queued_output_bytes(), kWindow);
  // Past the gap, offsets count as before.
  gate.state.acknowledge(viewer, consume(1), kWindow, clock.now());
  EXPECT_GT(consumed, gate.state.replay_base_offset);
  EXPECT_EQ(viewer.sent_offset, consumed + kWindow);
  EXPECT_EQ(queue->queued_output_bytes(), kWindow);
}

// A channel that keeps its events and counts how often its receiver was woken.
struct CountingChannel final : PtyEventChannel {
  std::size_t events = 0;
  int wakes = 0;
  bool send(PtyOutboundEvent) override {
    ++events;
    ++wakes;
    return true;
  }
  bool send_quietly(PtyOutboundEvent) override {
    ++events;
    return true;
  }
  void wake() override { ++wakes; }
  bool closed() const override { return false; }
};

TEST(PtyPump, DeferredWakesListEachFedChannelOnceUntilTheyAreWoken) {
  FlowGate gate(80, 24);
  PtyRegistry registry;
  PtyConnections connections;
  auto wide = std::make_shared<CountingChannel>(), narrow = std::make_shared<CountingChannel>();
  gate.state.term_id = "t";
  gate.state.viewers[{"wide", 1}] =
      ViewerAttachment{.conn_id = "wide", .term_num = 1, .window = 1u << 20, .sender = wide};
  gate.state.viewers[{"narrow", 1}] =
      ViewerAttachment{.conn_id = "narrow", .term_num = 1, .window = kPtyMinWindow, .sender = narrow};

  // Without a list: every viewer given output is woken before the call returns.
  dispatch_pty_chunk(gate, registry, connections, std::string(1000, 'a'));
  EXPECT_EQ(wide->wakes, 1);
  EXPECT_EQ(narrow->wakes, 1);

  // With one: nobody is woken; each fed channel is listed once, the bytes add up.
  PtyWakeList wakes;
  for (int i = 0; i < 3; ++i) dispatch_pty_chunk(gate, registry, connections, std::string(10000, 'b'), &wakes);
  EXPECT_EQ(wide->wakes, 1);
  EXPECT_EQ(narrow->wakes, 1);
  EXPECT_EQ(wakes.channels.size(), 2u);
  EXPECT_EQ(wakes.bytes, 30000u);
  wakes.wake_all();
  EXPECT_EQ(wide->wakes, 2);
  EXPECT_EQ(narrow->wakes, 2);
  EXPECT_TRUE(wakes.channels.empty());
  EXPECT_EQ(wakes.bytes, 0u);

  // A viewer at its window is given nothing, so it is not listed.
  const std::size_t narrow_events = narrow->events;
  dispatch_pty_chunk(gate, registry, connections, std::string(1000, 'c'), &wakes);
  EXPECT_EQ(narrow->events, narrow_events);
  ASSERT_EQ(wakes.channels.size(), 1u);
  EXPECT_EQ(wakes.channels.front(), wide);
}

TEST(PtyPump, CreditRuleCountsOnlyFreshViewers) {
  wevi_zivara::rt::ManualClock clock;
  PtyInnerState s(80, 24);
  EXPECT_FALSE(s.is_credit_blocked(clock.now())) << "no viewers never blocks";
  auto q1 = std::make_shared<PtyEventQueue>(), q2 = std::make_shared<PtyEventQueue>();
  s.current_offset = kPtyInitialWindow;
  s.viewers[{"a", 1}] = ViewerAttachment{.conn_id = "a", .term_num = 1, .last_ack_at = clock.now(), .sender = q1};
  EXPECT_TRUE(s.is_credit_blocked(clock.now()));
  clock.advance(6s);
  EXPECT_TRUE(s.is_credit_blocked(clock.now())) << "exactly 6 s is still fresh";
  clock.advance(1s);
  EXPECT_FALSE(s.is_credit_blocked(clock.now()));
  s.viewers[{"b", 1}] =
      ViewerAttachment{.conn_id = "b", .term_num = 1, .acked_offset = 1, .last_ack_at = clock.now(), .sender = q2};
  EXPECT_FALSE(s.is_credit_blocked(clock.now())) << "a fresh viewer below its window";
  s.viewers[{"b", 1}].acked_offset = 0;
  EXPECT_TRUE(s.is_credit_blocked(clock.now())) << "the one fresh viewer is full; the stale one does not count";
  q2->close();
  EXPECT_FALSE(s.is_credit_blocked(clock.now())) << "a gone connection holds nobody back";
}

TEST(PtySessionManager, AttachHydratesByDeltaOrSnapshotWithContiguousOffsets) {
  ServiceLab lab;
  TestConn a("conn-a"), b("conn-b");
  auto s = open_bash(lab, a, 1);
  EXPECT_TRUE(std::regex_match(s.term_id, std::regex("term-[0-9a-f]{12}"))) << s.term_id;
  // The shell is idle once the prompt after the output is there: nothing more comes.
  ASSERT_TRUE(lab.manager->write_by_term_num(a.id, 1, "PS1='ready> '; printf 'first-%s\\n' out\n"));
  ASSERT_TRUE(a.read_until(lab.manager.get(), 1, [&] {
    const auto out = a.output.find("first-out\r\n");
    return out != std::string::npos && a.output.find("ready> ", out) != std::string::npos &&
           lab.current_offset(s.term_id) == a.end_offset();
  })) << a.output;
  const std::uint64_t current = a.end_offset();
  EXPECT_TRUE(a.contiguous_from(0));

  auto same = lab.manager->attach_terminal(b.id, s.term_id, 1, 80, 24, current, b.queue);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->hydrate_mode, "delta");
  EXPECT_TRUE(same->payload.empty());
  auto partial = lab.manager->attach_terminal(b.id, s.term_id, 2, 80, 24, 3, b.queue);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->hydrate_mode, "delta");
  EXPECT_EQ(partial->payload, a.output.substr(3));
  EXPECT_EQ(partial->summary.attached_viewers, 3);
  for (std::optional<std::uint64_t> known : {std::optional<std::uint64_t>(), std::optional(current + 1)}) {
    auto snap = lab.manager->attach_terminal(b.id, s.term_id, 3, 80, 24, known, b.queue);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->hydrate_mode, "vt_snapshot");
    EXPECT_NE(snap->payload.find("first-out"), std::string::npos);
  }
  auto resized = lab.manager->attach_terminal(b.id, s.term_id, 4, 100, 30, current, b.queue);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->hydrate_mode, "vt_snapshot");
  EXPECT_EQ(resized->summary.cols, 100);

  // Both connections go on from the attach offset without a gap.
  ASSERT_TRUE(lab.manager->write_by_term_num(b.id, 2, "printf 'second-%s\\n' out\n"));
  ASSERT_TRUE(a.read_text(lab.manager.get(), 1, "second-out"));
  ASSERT_TRUE(b.read_until(lab.manager.get(), 1, [&] { return b.output.find("second-out") != std::string::npos; }));
  EXPECT_TRUE(a.contiguous_from(0));
  std::uint64_t first_b = UINT64_MAX;
  for (auto [offset, size] : b.pieces) first_b = std::min(first_b, offset);
  EXPECT_GE(first_b, current);
  EXPECT_FALSE(lab.manager->attach_terminal(b.id, "term-nothere", 9, 80, 24, {}, b.queue));
}

TEST(PtySessionManager, ReadingStopsAtTheWindowAndResumesOnAcknowledgement) {
  ServiceLab lab;
  TestConn a("conn-a");
  auto s = open_bash(lab, a, 1);
  ASSERT_TRUE(lab.manager->write_by_term_num(a.id, 1, flood_command(1 << 20, "flood")));
  // Never acknowledged: the reader stops within one read of the window.
  ASSERT_TRUE(wait_until([&] { return lab.current_offset(s.term_id) >= kControllerWindow; }));
  const auto limit = [&] { return lab.current_offset(s.term_id) < kControllerWindow + kPtyReadChunk; };
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limit()) << lab.current_offset(s.term_id);
    EXPECT_LE(a.queue->queued_output_bytes(), kControllerWindow);
    std::this_thread::sleep_for(100ms);  // the reader had time to overrun, had it been free
  }
  EXPECT_TRUE(limit());
  ASSERT_TRUE(a.read_text(lab.manager.get(), 1, marker_text("flood"), 120s));
  EXPECT_TRUE(a.contiguous_from(0));
  EXPECT_GE(a.end_offset(), 1u << 20);
}

// With the smallest window the reader waits for credit every 16 KiB, before a batch of
// wakes is due: it has to wake the viewer first, or both would wait for each other.
TEST(PtySessionManager, ASleepingViewerWithTheSmallestWindowIsWokenBeforeTheReaderWaits) {
  ServiceLab lab;
  TestConn a("conn-a");
  open_bash(lab, a, 1);
  ASSERT_TRUE(lab.manager->write_by_term_num(a.id, 1, flood_command(1 << 20, "narrow")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPeerDeadline);
  while (a.output.find(marker_text("narrow")) == std::string::npos) {
    auto e = a.queue->receive(deadline);
    ASSERT_TRUE(e) << "no event before the deadline after " << a.end_offset() << " bytes";
    const bool is_output = std::holds_alternative<PtyOutput>(*e);
    a.take(std::move(*e));
    if (is_output) lab.manager->ack_by_term_num(a.id, 1, a.end_offset(), kPtyMinWindow);
  }
  EXPECT_TRUE(a.contiguous_from(0));
  EXPECT_GE(a.end_offset(), 1u << 20);
}

TEST(PtySessionManager, StaleViewerPausesWhileAFreshOneGoesOnThenCatchesUpFromTheReplay) {
  ServiceLab lab;
  TestConn stale("conn-stale"), fresh("conn-fresh");
  auto s = open_bash(lab, stale, 1);
  lab.clock.advance(7s);  // the first viewer stops counting
  auto attached = lab.manager->attach_terminal(fresh.id, s.term_id, 1, 80, 24, 0, fresh.queue);
  ASSERT_TRUE(attached) << attached.error();
  ASSERT_EQ(attached->hydrate_mode, "delta");
  ASSERT_TRUE(lab.manager->write_by_term_num(fresh.id, 1, flood_command(2 << 20, "two")));
  ASSERT_TRUE(fresh.read_text(lab.manager.get(), 1, marker_text("two"), 120s));
  // The stale viewer holds at most its window (plus one chunk) and nothing more came.
  EXPECT_LE(stale.queue->queued_output_bytes(), kControllerWindow + kPtyReadChunk);
  for (const auto& v : lab.manager->viewer_credit(s.term_id)) {
    if (v.conn_id == stale.id) {
      EXPECT_LE(v.sent_offset - v.acked_offset, kControllerWindow + kPtyReadChunk);
    }
  }
  ASSERT_TRUE(stale.read_until(nullptr, 1, [&] { return stale.queue->queued_output_bytes() == 0; }));
  const std::uint64_t paused_at = stale.end_offset();
  EXPECT_LT(paused_at, (2u << 20) - kPtyReplayLimit);
  // It acknowledges again: it continues from the replay, the gap showing in the offsets.
  // The shell may still print (its prompt) around the acknowledgement: the replay then
  // starts no earlier than it did for the offset read before it.
  const std::uint64_t before_ack = lab.current_offset(s.term_id);
  lab.manager->ack_by_term_num(stale.id, 1, paused_at, kControllerWindow);
  const std::uint64_t current = lab.current_offset(s.term_id);
  ASSERT_TRUE(stale.read_until(lab.manager.get(), 1, [&] { return stale.end_offset() >= current; }));
  ASSERT_TRUE(stale.output.find(marker_text("two")) != std::string::npos);
  std::size_t jumps = 0;
  for (std::size_t i = 1; i < stale.pieces.size(); ++i) {
    const auto expected = stale.pieces[i - 1].first + stale.pieces[i - 1].second;
    if (stale.pieces[i].first != expected) {
      ++jumps;
      EXPECT_GT(stale.pieces[i].first, expected);
      EXPECT_GE(stale.pieces[i].first, before_ack - kPtyReplayLimit);
    }
  }
  EXPECT_EQ(jumps, 1u);
  // The fresh viewer's output goes on from where its hydration ended: the shell may have
  // printed its prompt before the attach (which runs an adoption pass first).
  EXPECT_EQ(attached->payload.size(), attached->summary.current_offset);
  EXPECT_TRUE(fresh.contiguous_from(attached->summary.current_offset))
      << "attached at " << attached->summary.current_offset << ", first piece at "
      << (fresh.pieces.empty() ? 0 : fresh.pieces.front().first);
}

TEST(PtySessionManager, NeverAcknowledgingViewerKeepsHostMemoryFlat) {
  ServiceLab lab;
  TestConn silent("conn-silent");
  auto s = open_bash(lab, silent, 1);
  lab.clock.advance(7s);  // stale at once: it never holds the reader back
  const std::size_t before = wevi_test::memory_in_use();
  // Under the sanitizer 32 MiB, already a hundred windows: 256 MiB there takes
  // minutes of a busy 2-core machine.
  constexpr std::size_t kTotal = wevi_test::kAddressSanitizer ? 32u << 20 : 256u << 20;
  ASSERT_TRUE(lab.manager->write_by_term_num(silent.id, 1, flood_command(kTotal, "big")));
  std::size_t peak_queue = 0, peak_memory = before;
  ASSERT_TRUE(wait_until(
      [&] {
        peak_queue = std::max(peak_queue, silent.queue->queued_output_bytes());
        peak_memory = std::max(peak_memory, wevi_test::memory_in_use());
        return lab.current_offset(s.term_id) >= kTotal;
      },
      600s));
  EXPECT_LE(peak_queue, kControllerWindow + kPtyReadChunk);
  EXPECT_LE(silent.queue->queued_output_bytes(), kControllerWindow + kPtyReadChunk);
  EXPECT_LT(peak_memory - before, kTotal / 4) << "memory grew with the output";
}

TEST(PtySessionManager, ExitReasonsFollowTheShellsEnd) {
  struct Case {
    const char* input;
    std::optional<std::int32_t> code;
    const char* reason;
  } cases[] = {{"exit 3\n", 3, "exited_code_3"}, {"exit 0\n", 0, "exited_ok"}, {"kill -9 $$\n", {}, "terminated"}};
  ServiceLab lab;
  std::uint16_t num = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TestConn a("conn-" + std::to_string(++num));
    auto s = open_bash(lab, a, num);
    ASSERT_TRUE(lab.manager->write_by_term_num(a.id, num, c.input));
    ASSERT_TRUE(a.read_until(lab.manager.get(), num, [&] { return !a.exits.empty(); }));
    EXPECT_EQ(a.exits[0].exit_code, c.code);
    EXPECT_EQ(a.exits[0].reason, c.reason);
    EXPECT_EQ(a.exits[0].term_id, s.term_id);
    EXPECT_EQ(a.exits[0].term_num, num);
    auto summary = lab.summary(s.term_id);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->state, wevi_proto::kTerminalExited);
    EXPECT_EQ(summary->exit_code, c.code);
    auto input = lab.manager->write_by_term_num(a.id, num, "x");
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error(), "terminal session has exited");
  }
  EXPECT_EQ(lab.manager->active_count(), 0u);
  auto unknown = lab.manager->write_by_term_num("conn-1", 77, "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no attached terminal for term_num 77");
}

TEST(PtySessionManager, ThirtyTwoLiveSessionsAtMostExitedOnesDoNotCount) {
  ServiceLab lab;
  std::vector<std::unique_ptr<TestConn>> conns;
  std::vector<OpenedSession> sessions;
  for (std::uint16_t i = 0; i < 32; ++i) {
    conns.push_back(std::make_unique<TestConn>("conn-" + std::to_string(i)));
    sessions.push_back(open_bash(lab, *conns.back(), 1));
    ASSERT_FALSE(sessions.back().term_id.empty());
  }
  TestConn extra("conn-extra");
  auto refused = lab.manager->open_terminal(extra.id, 1, lab.bash(), extra.queue);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SESSION_TERMINAL_LIMIT: reached maximum 32 concurrent PTY sessions");
  ASSERT_TRUE(lab.manager->write_by_term_num(conns[0]->id, 1, "exit 0\n"));
  ASSERT_TRUE(conns[0]->read_until(lab.manager.get(), 1, [&] { return !conns[0]->exits.empty(); }));
  auto opened = lab.manager->open_terminal(extra.id, 1, lab.bash(), extra.queue);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error());
  EXPECT_EQ(lab.manager->active_count(), 32u);
}

TEST(PtySessionManager, ViewerLimitsPerSessionAndPerConnection) {
  ServiceLab lab;
  TestConn a("conn-a");
  auto s = open_bash(lab, a, 0);
  for (std::uint16_t n = 1; n < 64; ++n)
    ASSERT_TRUE(lab.manager->attach_terminal(a.id, s.term_id, n, 0, 0, {}, a.queue));
  auto over = lab.manager->attach_terminal(a.id, s.term_id, 64, 0, 0, {}, a.queue);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "SESSION_LIMIT: at most 64 terminal viewers per connection");
  TestConn b("conn-b");
  auto full = lab.manager->attach_terminal(b.id, s.term_id, 1, 0, 0, {}, b.queue);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "SESSION_LIMIT: at most 64 viewers per terminal session");
  // Re-attaching under a number already held replaces that viewer.
  EXPECT_TRUE(lab.manager->attach_terminal(a.id, s.term_id, 5, 0, 0, {}, a.queue));
}

TEST(PtySessionManager, LastViewerGoneClosesOnlyNonPersistentSessions) {
  ServiceLab lab;
  TestConn a("conn-a"), b("conn-b");
  lab.manager->register_connection_listener(b.id, b.queue);
  auto s = open_bash(lab, a, 1, false);
  ASSERT_TRUE(lab.manager->write_by_term_num(a.id, 1, "printf 'up-%s\\n' now\n"));
  ASSERT_TRUE(a.read_text(lab.manager.get(), 1, "up-now"));
  lab.manager->on_connection_disconnected(a.id);
  EXPECT_FALSE(lab.summary(s.term_id).has_value());
  EXPECT_TRUE(wait_until([&] { return process_gone(s.pid); }));
  ASSERT_TRUE(b.read_until(nullptr, 0, [&] { return !b.metadata.empty() && b.metadata.back().summaries.empty(); }))
      << "the others learn the session is gone";
  EXPECT_TRUE(a.exits.empty());
}

TEST(PtySessionManager, PersistentSessionSurvivesItsViewersAndIsAdoptedAfterARestart) {
  MuxBinaryProbe probe({"/usr/bin/tmux"});
  ServiceLab lab(&probe);
  struct KillServer {
    fs::path socket;
    ~KillServer() {
      (void)!std::system(("/usr/bin/tmux -S '" + socket.string() + "' kill-server 2>/dev/null").c_str());
    }
  } kill_server{lab.mux_dir / "wevi-mux.sock"};
  TestConn a("conn-a");
  auto s = open_bash(lab, a, 1, true);
  ASSERT_TRUE(lab.manager->write_by_term_num(a.id, 1, "printf 'kept-%s\\n' alive\n"));
  ASSERT_TRUE(a.read_text(lab.manager.get(), 1, "kept-alive"));
  lab.manager->on_connection_disconnected(a.id);
  ASSERT_TRUE(lab.summary(s.term_id).has_value());
  EXPECT_EQ(lab.manager->active_count(), 1u);

  // A new manager instance (a restart of the host program) adopts the session.
  lab.manager.reset();
  lab.clock.advance(10s);
  lab.manager = PtySessionManager::with_mux_dir(lab.host, lab.mux_dir);
  std::optional<wevi_proto::ZivaraTerminalSummary> adopted;
  ASSERT_TRUE(wait_until([&] { return (adopted = lab.summary(s.term_id)).has_value(); }));
  EXPECT_NE(adopted->state, wevi_proto::kTerminalExited);
  TestConn c("conn-c");
  auto attached = lab.manager->attach_terminal(c.id, s.term_id, 1, 80, 24, {}, c.queue);
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(attached->hydrate_mode, "vt_snapshot");
  ASSERT_TRUE(lab.manager->write_by_term_num(c.id, 1, "printf 'again-%s\\n' here\n"));
  EXPECT_TRUE(c.read_text(lab.manager.get(), 1, "again-here")) << c.output;
}

// Acknowledgements (some beyond what was sent), resizes, input and interrupts from several
// connections at random against one live session that keeps writing.
TEST(PtySessionManager, RandomPacketsKeepTheCreditInvariants) {
  ServiceLab lab;
  constexpr int kConns = 3;
  std::vector<std::unique_ptr<TestConn>> conns;
  for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<TestConn>("conn-" + std::to_string(i)));
  auto s = open_bash(lab, *conns[0], 1);
  for (int i = 1; i < kConns; ++i)
    ASSERT_TRUE(lab.manager->attach_terminal(conns[i]->id, s.term_id, 1, 80, 24, 0, conns[i]->queue));
  // The writer ignores interrupts, so that typed letters and signals never end it.
  ASSERT_TRUE(lab.manager->write_by_term_num(
      conns[0]->id, 1, "exec sh -c 'trap \"\" INT; while :; do head -c 50000 /dev/zero | tr \"\\0\" z; done'\n"));
  ASSERT_TRUE(conns[0]->read_text(lab.manager.get(), 1, "zzzzzzzz")) << "the writer runs";
  std::mt19937 rng(0x7e57);
  // A window shrinks only for what is sent next, so each bound is the largest one granted.
  std::map<std::string, std::uint64_t> granted;
  for (const auto& c : conns) granted[c->id] = kControllerWindow;
  const auto check = [&] {
    for (const auto& v : lab.manager->viewer_credit(s.term_id)) {
      EXPECT_LE(v.acked_offset, v.current_offset);
      EXPECT_LE(v.acked_offset, v.sent_offset);
      EXPECT_LE(v.sent_offset - v.acked_offset, granted[v.conn_id] + kPtyReadChunk);
    }
    // The first connection acknowledges only what it consumed, so its queue is the bound: one
    // window, also once it fell behind what the replay holds and skipped to its start (the bytes
    // it still held count until it acknowledges them).
    EXPECT_LE(conns[0]->queue->queued_output_bytes(), granted[conns[0]->id] + kPtyReadChunk);
  };
  for (int step = 0; step < 3000 && !::testing::Test::HasFailure(); ++step) {
    TestConn& c = *conns[rng() % kConns];
    switch (rng() % 6) {
      case 0:
      case 1:  // consume some and acknowledge, honestly or not
        for (int k = rng() % 4; k > 0; --k) {
          if (auto e = c.queue->try_receive()) c.take(std::move(*e));
        }
        {
          const auto window = rng() % 2 ? kControllerWindow : static_cast<std::uint32_t>(rng() % 600000);
          if (window >= kPtyMinWindow) granted[c.id] = std::max<std::uint64_t>(granted[c.id], window);
          const bool beyond = &c != conns[0].get() && rng() % 3 == 0;
          lab.manager->ack_by_term_num(c.id, 1, beyond ? c.end_offset() + rng() % 1000000 : c.end_offset(), window);
        }
        break;
      case 2:
        (void)lab.manager->resize_by_term_num(c.id, 1, static_cast<std::uint16_t>(rng() % 700),
                                              static_cast<std::uint16_t>(rng() % 300), 0, 0);
        break;
      case 3:
        (void)lab.manager->write_by_term_num(c.id, 1, std::string(1, static_cast<char>('a' + rng() % 26)));
        break;
      case 4:
        EXPECT_TRUE(lab.manager->signal_by_term_num(c.id, 1, 1));
        break;
      default:
        lab.clock.advance(std::chrono::milliseconds(rng() % 3000));
        break;
    }
    check();
  }
  auto summary = lab.summary(s.term_id);
  ASSERT_TRUE(summary);
  EXPECT_NE(summary->state, wevi_proto::kTerminalExited) << [&] {
    std::string all;
    for (auto& c : conns) {
      while (auto e = c->queue->try_receive()) c->take(std::move(*e));
      for (auto& x : c->exits) all += x.reason + " ";
      all += "\n" + c->output.substr(c->output.size() > 400 ? c->output.size() - 400 : 0) + "\n";
    }
    return all;
  }();
  EXPECT_GT(summary->current_offset, 0u);
}

TEST(PtySessionManager, ResizeAndRenameClampAndCoViewChecksTheName) {
  ServiceLab lab;
  TestConn a("conn-a");
  auto s = open_bash(lab, a, 1);
  ASSERT_TRUE(lab.manager->resize_by_term_num(a.id, 1, 5, 2, 0, 0));
  EXPECT_EQ(lab.summary(s.term_id)->cols, 10);
  EXPECT_EQ(lab.summary(s.term_id)->rows, 4);
  ASSERT_TRUE(lab.manager->resize_by_term_num(a.id, 1, 600, 300, 0, 0));
  EXPECT_EQ(lab.summary(s.term_id)->cols, 500);
  EXPECT_EQ(lab.summary(s.term_id)->rows, 240);
  EXPECT_TRUE(lab.manager->resize_by_term_num(a.id, 99, 80, 24, 0, 0)) << "unknown numbers do nothing";
  auto renamed = lab.manager->rename_terminal(s.term_id, std::string(100, 'n'));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(lab.summary(s.term_id)->custom_title, std::string(64, 'n'));
  ASSERT_TRUE(lab.manager->rename_terminal(s.term_id, "   "));
  EXPECT_FALSE(lab.summary(s.term_id)->custom_title.has_value());
  for (std::string bad : {std::string("a/b"), std::string(65, 'x'), std::string()}) {
    auto co = lab.manager->open_local_co_view(bad);
    ASSERT_FALSE(co);
    EXPECT_EQ(co.error(), "invalid terminal session identifier");
  }
  EXPECT_EQ(lab.manager->open_local_co_view("term-000000000000").error(),
            "terminal session 'term-000000000000' not found");
  EXPECT_TRUE(lab.manager->close_terminal("term-unknown", false));
}

TEST(PtySessionManager, OpenClampsTheSizeAndDropsABlankTitle) {
  ServiceLab lab;
  TestConn a("conn-a");
  struct Case {
    std::uint16_t cols, rows, want_cols, want_rows;
  } cases[] = {{0, 0, 20, 6}, {1000, 1000, 400, 200}};
  std::uint16_t num = 0;
  for (auto c : cases) {
    auto fields = lab.bash();
    fields.cols = c.cols;
    fields.rows = c.rows;
    fields.custom_title = "   ";
    auto opened = lab.manager->open_terminal(a.id, ++num, fields, a.queue);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->summary.cols, c.want_cols);
    EXPECT_EQ(opened->summary.rows, c.want_rows);
    EXPECT_FALSE(opened->summary.custom_title.has_value());
  }
}

TEST(PtySessionManager, MetadataWaitsOncePerConnection) {
  PtyEventQueue q;
  ASSERT_TRUE(q.send(PtyMetadata{}));
  ASSERT_TRUE(q.send(PtyExited{.term_num = 1, .exit_code = 0, .term_id = "t", .reason = "exited_ok"}));
  wevi_proto::ZivaraTerminalSummary one;
  one.term_id = "newer";
  ASSERT_TRUE(q.send(PtyMetadata{{one}}));
  auto first = q.try_receive(), second = q.try_receive(), third = q.try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<PtyExited>(*first));
  ASSERT_TRUE(std::holds_alternative<PtyMetadata>(*second));
  EXPECT_EQ(std::get<PtyMetadata>(*second).summaries.at(0).term_id, "newer");
  EXPECT_FALSE(third.has_value());
  q.close();
  EXPECT_FALSE(q.send(PtyMetadata{}));
}

TEST(PtySessionManager, RunStateAndExitTexts) {
  EXPECT_EQ(terminal_run_state("-bash", "bash"), "idle_shell");
  EXPECT_EQ(terminal_run_state("/usr/bin/bash", "bash"), "idle_shell");
  EXPECT_EQ(terminal_run_state("BASH", "bash"), "idle_shell");
  EXPECT_EQ(terminal_run_state("vim", "bash"), "running_task");
  EXPECT_EQ(terminal_run_state("C:\\Tools\\pwsh.exe", "pwsh"), "idle_shell");
  EXPECT_EQ(parse_exit_code_text("42\n"), 42);
  EXPECT_EQ(parse_exit_code_text(" -7 "), -7);
  EXPECT_EQ(parse_exit_code_text("+1"), 1);
  for (const char* bad : {"", "4x", "99999999999", "--1", "+"}) {
    EXPECT_FALSE(parse_exit_code_text(bad)) << bad;
  }
  EXPECT_EQ(exit_reason(true, -2), "exited_code_-2");
  EXPECT_EQ(exit_reason(false, 0), "terminated");
}

}  // namespace
