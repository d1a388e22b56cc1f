// Terminal and command requests through our host and the test controller,
// with real login shells on PTYs and real processes behind exec_command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "proto/wire/term_packet.hpp"
#include "term_fixture.hpp"
#include "zivara/server/arms.hpp"

namespace {

using namespace wevi_test::host;
namespace rq = wevi_proto::request;
namespace ev = wevi_proto::event;
namespace wire = wevi_proto::wire;
using wevi_proto::WrpRpcRequest;

rq::OpenTerminal sh_terminal(bool mcp = false) {
  rq::OpenTerminal o;
  o.target_id = "host";
  o.shell = "/bin/sh";
  o.cols = 80;
  o.rows = 24;
  o.persistent = true;
  o.mcp_origin = mcp;
  return o;
}

const ev::TerminalAttached* attached(const Received& r) {
  return r.message ? r.message->get<ev::TerminalAttached>() : nullptr;
}

std::vector<std::uint8_t> le16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

std::vector<std::uint8_t> resize_packet(std::uint16_t term, std::uint16_t cols, std::uint16_t rows) {
  std::vector<std::uint8_t> p{0x21};
  for (auto v : {term, cols, rows, std::uint16_t{0}, std::uint16_t{0}}) {
    auto b = le16(v);
    p.insert(p.end(), b.begin(), b.end());
  }
  return p;
}

std::vector<std::uint8_t> ack_packet(std::uint16_t term, std::uint64_t offset, std::uint32_t window) {
  std::vector<std::uint8_t> p{0x22};
  auto t = le16(term);
  p.insert(p.end(), t.begin(), t.end());
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(window >> (8 * i)));
  return p;
}

std::vector<std::uint8_t> signal_packet(std::uint16_t term, std::uint8_t code) {
  auto p = std::vector<std::uint8_t>{0x23};
  auto t = le16(term);
  p.insert(p.end(), t.begin(), t.end());
  p.push_back(code);
  return p;
}

// One line of /proc/<pid>/stat: the name, state, parent and group.
struct ProcStat {
  std::string comm, state;
  pid_t ppid = 0, pgrp = 0;
};
std::optional<ProcStat> proc_stat(const std::filesystem::path& dir) {
  std::ifstream in(dir / "stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat p;
  p.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream f(stat.substr(close + 2));
  f >> p.state >> p.ppid >> p.pgrp;
  return p;
}

// Live (not zombie) children of `parent` named `comm`.
std::vector<pid_t> live_children(pid_t parent, std::string_view comm) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto p = proc_stat(e.path());
    if (p && p->ppid == parent && p->comm == comm && p->state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

bool type_line(TestController& c, std::uint16_t term, const std::string& line) {
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  return c.send_packet(wire::encode_term_data(term, 0, bytes));
}

// Output of terminal `term` until `marker` shows (none on a timeout).
std::optional<std::string> output_until(TestController& c, std::uint16_t term, std::string_view marker) {
  std::string out;
  while (out.find(marker) == std::string::npos) {
    auto p = c.packet_of(0x20);
    if (!p) return std::nullopt;
    auto d = wire::decode_term_data(*p);
    if (!d || d->term_num != term) continue;
    out.append(reinterpret_cast<const char*>(d->data.data()), d->data.size());
  }
  return out;
}

using TerminalTest = TermFixture;

TEST_F(TerminalTest, OpenNumbersTerminalsAndCarriesInputAndOutput) {
  auto s = ctl();
  auto first = s.call(WrpRpcRequest(sh_terminal()), 10);
  ASSERT_NE(attached(first), nullptr) << first.text;
  EXPECT_EQ(attached(first)->hydrate_mode, "delta");
  EXPECT_EQ(attached(first)->payload_base64, "");
  EXPECT_EQ(attached(first)->term_num, 1);
  auto second = s.call(WrpRpcRequest(sh_terminal()), 11);
  ASSERT_NE(attached(second), nullptr) << second.text;
  EXPECT_EQ(attached(second)->term_num, 2);

  // The shell computes the marker, so its echo of the typed line does not match.
  ASSERT_TRUE(type_line(s.c(), 1, "echo wevi_$((6*7))\n"));
  auto out = output_until(s.c(), 1, "wevi_42");
  ASSERT_TRUE(out.has_value());

  auto list = s.call(WrpRpcRequest(rq::ListTerminals{"host"}), 12);
  auto* snap = list.message ? list.message->get<ev::TerminalsSnapshot>() : nullptr;
  ASSERT_NE(snap, nullptr) << list.text;
  EXPECT_EQ(snap->sessions.size(), 2u);
}

TEST_F(TerminalTest, LockedHostPassesResizeAndAckButDropsDataUntilVerified) {
  auto s = ctl();
  auto opened = s.call(WrpRpcRequest(sh_terminal()), 10);
  ASSERT_NE(attached(opened), nullptr) << opened.text;
  const auto term_id = attached(opened)->summary.term_id;
  backend_->screen_locked = true;

  ASSERT_TRUE(type_line(s.c(), 1, "echo dropped_$((1+1))\n"));
  ASSERT_TRUE(s.c().send_packet(resize_packet(1, 100, 30)));
  ASSERT_TRUE(s.c().send_packet(ack_packet(1, 0, 65536)));
  EXPECT_TRUE(eventually([&] {
    auto v = backend_->pty->viewer_credit(term_id);
    return v.size() == 1 && v[0].window == 65536;
  }));
  auto refused = s.call(WrpRpcRequest(sh_terminal()), 11);
  EXPECT_EQ(error_code(refused), "HOST_SCREEN_LOCKED");

  rq::VerifyTerminalAccess v{"host", *backend_->pin, false};
  auto verified = s.call(WrpRpcRequest(v), 12);
  auto* res = verified.message ? verified.message->get<ev::TerminalAccessResult>() : nullptr;
  ASSERT_NE(res, nullptr) << verified.text;
  ASSERT_TRUE(res->verified);

  ASSERT_TRUE(type_line(s.c(), 1, "stty size; echo passed_$((2+2))\n"));
  auto out = output_until(s.c(), 1, "passed_4");
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out, testing::HasSubstr("30 100"));  // the resize went through while locked
  EXPECT_THAT(*out, testing::Not(testing::HasSubstr("dropped_2")));
}

using LockedSignalTest = ManualClockTermFixture;

TEST_F(LockedSignalTest, SignalsAreDroppedUntilTheLockIsVerified) {
  auto s = ctl();
  auto opened = s.call(WrpRpcRequest(sh_terminal()), 10);
  ASSERT_NE(attached(opened), nullptr) << opened.text;
  const auto term_id = attached(opened)->summary.term_id;
  const auto shell = static_cast<pid_t>(attached(opened)->summary.pid);
  ASSERT_TRUE(type_line(s.c(), 1, "sleep 1000\n"));
  std::vector<pid_t> sleeps;
  ASSERT_TRUE(eventually([&] {
    sleeps = live_children(shell, "sleep");
    return sleeps.size() == 1;
  }));
  backend_->screen_locked = true;
  manual_clock_.advance(std::chrono::seconds(1));  // the unlocked state the typing cached is stale

  // An interrupt while locked, then a credit packet, which passes: once its
  // window shows, the interrupt before it has been handled.
  std::uint32_t window = 70'000;
  const auto handled_up_to_credit = [&] {
    if (!s.c().send_packet(ack_packet(1, 0, window))) return false;
    return eventually([&] {
      auto v = backend_->pty->viewer_credit(term_id);
      return v.size() == 1 && v[0].window == window;
    });
  };
  ASSERT_TRUE(s.c().send_packet(signal_packet(1, 1)));
  ASSERT_TRUE(handled_up_to_credit());
  EXPECT_EQ(live_children(shell, "sleep"), sleeps) << "the interrupt reached the locked terminal";

  rq::VerifyTerminalAccess v{"host", *backend_->pin, false};
  auto verified = s.call(WrpRpcRequest(v), 11);
  auto* res = verified.message ? verified.message->get<ev::TerminalAccessResult>() : nullptr;
  ASSERT_NE(res, nullptr) << verified.text;
  ASSERT_TRUE(res->verified);
  ASSERT_TRUE(s.c().send_packet(signal_packet(1, 1)));
  EXPECT_TRUE(eventually([&] { return live_children(shell, "sleep").empty(); })) << "the interrupt was dropped";
}

TEST_F(TerminalTest, LockedHostStillRenamesDetachesAndCloses) {
  auto s = ctl();
  auto opened = s.call(WrpRpcRequest(sh_terminal()), 10);
  ASSERT_NE(attached(opened), nullptr) << opened.text;
  const auto term_id = attached(opened)->summary.term_id;
  backend_->screen_locked = true;
  const auto snapshot = [](const Received& r) { return r.message ? r.message->get<ev::TerminalsSnapshot>() : nullptr; };

  auto env = s.call(WrpRpcRequest(rq::CheckTerminalEnvironment{"host"}), 11);
  auto* e = env.message ? env.message->get<ev::TerminalEnvironment>() : nullptr;
  ASSERT_NE(e, nullptr) << env.text;
  EXPECT_TRUE(e->screen_locked);
  EXPECT_TRUE(e->user_logged_in);
  EXPECT_FALSE(e->access_verified);
  EXPECT_EQ(e->hint, "HOST_SCREEN_LOCKED");

  auto renamed = s.call(WrpRpcRequest(rq::RenameTerminal{"host", term_id, "  build box  "}), 12);
  ASSERT_NE(snapshot(renamed), nullptr) << renamed.text;
  ASSERT_EQ(snapshot(renamed)->sessions.size(), 1u);
  EXPECT_EQ(snapshot(renamed)->sessions[0].custom_title, "build box");

  auto detached = s.call(WrpRpcRequest(rq::DetachTerminal{"host", term_id}), 13);
  ASSERT_NE(snapshot(detached), nullptr) << detached.text;
  EXPECT_TRUE(backend_->pty->viewer_credit(term_id).empty());

  auto closed = s.call(WrpRpcRequest(rq::CloseTerminal{"host", term_id, true}), 14);
  ASSERT_NE(snapshot(closed), nullptr) << closed.text;
  for (const auto& t : snapshot(closed)->sessions)
    EXPECT_TRUE(t.term_id != term_id || t.state == wevi_proto::kTerminalExited) << t.state;
}

TEST_F(TerminalTest, DataForAnUnknownOrMalformedTerminalPacketIsDropped) {
  auto s = ctl();
  auto opened = s.call(WrpRpcRequest(sh_terminal()), 10);
  ASSERT_NE(attached(opened), nullptr) << opened.text;
  ASSERT_TRUE(type_line(s.c(), 9, "echo wrong_$((1+1))\n"));                          // no terminal 9 in this session
  ASSERT_TRUE(s.c().send_packet(std::vector<std::uint8_t>{0x20, 0x01}));              // too short for a header
  ASSERT_TRUE(s.c().send_packet(std::vector<std::uint8_t>{0x23, 0x01, 0x00, 0x09}));  // no such signal
  ASSERT_TRUE(type_line(s.c(), 1, "echo right_$((2+2))\n"));
  auto out = output_until(s.c(), 1, "right_4");
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out, testing::Not(testing::HasSubstr("wrong")));
  // The session still answers.
  auto list = s.call(WrpRpcRequest(rq::ListTerminals{"host"}), 11);
  EXPECT_TRUE(list.message && list.message->get<ev::TerminalsSnapshot>()) << list.text;
}

// A shell printing line by line: small chunks leave from the terminal's reader
// while the session idles, larger batches through the session loop. Either
// way the packets follow each other without a gap or overlap, in order.
TEST_F(TerminalTest, OutputInManySmallChunksArrivesContiguousAndInOrder) {
  auto s = ctl();
  auto opened = s.call(WrpRpcRequest(sh_terminal()), 10);
  ASSERT_NE(attached(opened), nullptr) << opened.text;
  ASSERT_TRUE(type_line(s.c(), 1, "i=0; while [ $i -lt 2000 ]; do i=$((i+1)); echo line$i; done; echo end_$((3+4))\n"));
  std::string out;
  std::optional<std::uint64_t> next;
  int packets = 0;
  while (out.find("end_7") == std::string::npos) {
    auto p = s.c().packet_of(0x20);
    ASSERT_TRUE(p.has_value()) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    auto d = wire::decode_term_data(*p);
    ASSERT_TRUE(d.has_value());
    if (next) {
      ASSERT_EQ(d->offset, *next) << "after " << packets << " packets";
    }
    next = d->offset + d->data.size();
    out.append(reinterpret_cast<const char*>(d->data.data()), d->data.size());
    ++packets;
  }
  std::size_t at = out.find("end_7");  // past the echoed command line
  at = out.rfind("line2000", at);
  ASSERT_NE(at, std::string::npos);
  for (int i = 1999; i >= 1; --i) {
    const std::string line = "line" + std::to_string(i) + "\r\n";
    const std::size_t found = out.rfind(line, at);
    ASSERT_NE(found, std::string::npos) << "missing " << line;
    ASSERT_EQ(found + line.size(), at) << "out of order at " << line;
    at = found;
  }
}

TEST_F(TerminalTest, AttachGivesDeltaFromAKnownOffsetElseASnapshot) {
  auto a = ctl();
  auto opened = a.call(WrpRpcRequest(sh_terminal()), 10);
  ASSERT_NE(attached(opened), nullptr) << opened.text;
  const auto term_id = attached(opened)->summary.term_id;
  ASSERT_TRUE(type_line(a.c(), 1, "echo seen_$((3*3))\n"));
  ASSERT_TRUE(output_until(a.c(), 1, "seen_9").has_value());

  auto b = ctl();
  rq::AttachTerminal at{"host", term_id, 80, 24, std::uint64_t{0}};
  auto delta = b.call(WrpRpcRequest(at), 20);
  ASSERT_NE(attached(delta), nullptr) << delta.text;
  EXPECT_EQ(attached(delta)->hydrate_mode, "delta");
  EXPECT_EQ(attached(delta)->term_num, 1);  // numbers are per session
  at.known_offset.reset();
  auto snapshot = b.call(WrpRpcRequest(at), 21);
  ASSERT_NE(attached(snapshot), nullptr) << snapshot.text;
  EXPECT_EQ(attached(snapshot)->hydrate_mode, "vt_snapshot");
  EXPECT_EQ(attached(snapshot)->term_num, 2);

  at.term_id = "no-such-terminal";
  EXPECT_EQ(error_code(b.call(WrpRpcRequest(at), 22)), "terminal_attach_failed");
}

struct GateCase {
  const char* name;
  bool mcp_refused, service_off, no_user, locked, no_manager;
  const char* open_code;    // open_terminal with mcp_origin
  const char* list_code;    // list_terminals ("" answers a snapshot)
  const char* exec_code;    // exec_command with mcp_origin ("" runs)
  const char* close_code;   // close_terminal of an unknown terminal ("" answers a snapshot)
  const char* rename_code;  // rename_terminal of an unknown terminal
  const char* env_hint;     // check_terminal_environment ("" none)
};

class TerminalGateTest : public TermFixture, public testing::WithParamInterface<GateCase> {};

TEST_P(TerminalGateTest, GatesAnswerInTheirOrder) {
  const auto& g = GetParam();
  backend_->refuse_mcp = g.mcp_refused;
  backend_->terminals = !g.service_off;
  backend_->user_logged_in = !g.no_user;
  backend_->screen_locked = g.locked;
  if (g.no_manager) kept_pty_ = std::exchange(backend_->pty, nullptr);
  auto s = ctl();
  auto code_or_empty = [](const Received& r) { return r.message && r.message->get<ev::Error>() ? error_code(r) : ""; };

  auto opened = s.call(WrpRpcRequest(sh_terminal(true)), 10);
  EXPECT_EQ(code_or_empty(opened), g.open_code);
  EXPECT_EQ(code_or_empty(s.call(WrpRpcRequest(rq::ListTerminals{"host"}), 11)), g.list_code);
  EXPECT_EQ(code_or_empty(s.call(WrpRpcRequest(rq::CloseTerminal{"host", "t-none", false}), 12)), g.close_code);
  auto renamed = s.call(WrpRpcRequest(rq::RenameTerminal{"host", "t-none", "x"}), 14);
  EXPECT_EQ(code_or_empty(renamed), g.rename_code);
  if (g.no_manager) {
    EXPECT_THAT(renamed.text, testing::HasSubstr("当前被控端不支持远程终端"));
  }
  if (std::string_view(g.open_code) == "PLATFORM_CAP_UNSUPPORTED") {
    EXPECT_THAT(opened.text, testing::HasSubstr("remote terminal is unsupported on this host"));
  }
  // Detach never fails: without a terminal service it answers action_ok.
  auto detached = s.call(WrpRpcRequest(rq::DetachTerminal{"host", "t-none"}), 15);
  if (g.no_manager) {
    auto* ok = detached.message ? detached.message->get<ev::ActionOk>() : nullptr;
    ASSERT_NE(ok, nullptr) << detached.text;
    EXPECT_EQ(ok->action, "detach_terminal");
    EXPECT_EQ(ok->detail, "t-none");
  } else {
    EXPECT_TRUE(detached.message && detached.message->get<ev::TerminalsSnapshot>()) << detached.text;
  }
  auto env = s.call(WrpRpcRequest(rq::CheckTerminalEnvironment{"host"}), 16);
  auto* e = env.message ? env.message->get<ev::TerminalEnvironment>() : nullptr;
  ASSERT_NE(e, nullptr) << env.text;
  EXPECT_EQ(e->hint.value_or(""), g.env_hint);
  EXPECT_FALSE(e->os_platform.empty());
  rq::ExecCommand ex;
  ex.target_id = "host";
  ex.command = "true";
  ex.shell = "/bin/sh";  // no start-up files: the answer comes at once
  ex.mcp_origin = true;
  auto exec = s.call(WrpRpcRequest(ex), 13);
  EXPECT_EQ(code_or_empty(exec), g.exec_code) << exec.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalGateTest,
    testing::Values(
        GateCase{"mcp_first", true, true, true, true, true, "PERM_MCP_DISABLED", "PERM_TERMINAL_DISABLED",
                 "PERM_MCP_DISABLED", "PLATFORM_CAP_UNSUPPORTED", "PLATFORM_CAP_UNSUPPORTED", "PERM_TERMINAL_DISABLED"},
        GateCase{"service", false, true, true, true, false, "PERM_TERMINAL_DISABLED", "PERM_TERMINAL_DISABLED",
                 "PERM_TERMINAL_DISABLED", "", "terminal_rename_failed", "PERM_TERMINAL_DISABLED"},
        GateCase{"no_user", false, false, true, false, false, "HOST_USER_NOT_LOGGED_IN", "", "HOST_SCREEN_LOCKED", "",
                 "terminal_rename_failed", "HOST_USER_NOT_LOGGED_IN"},
        // The user gate comes before the lock for open; list has no user gate.
        GateCase{"no_user_and_locked", false, false, true, true, false, "HOST_USER_NOT_LOGGED_IN", "HOST_SCREEN_LOCKED",
                 "HOST_SCREEN_LOCKED", "", "terminal_rename_failed", "HOST_USER_NOT_LOGGED_IN"},
        GateCase{"locked", false, false, false, true, false, "HOST_SCREEN_LOCKED", "HOST_SCREEN_LOCKED",
                 "HOST_SCREEN_LOCKED", "", "terminal_rename_failed", "HOST_SCREEN_LOCKED"},
        // The lock comes before the manager for open; close and rename check no lock.
        GateCase{"locked_and_no_manager", false, false, false, true, true, "HOST_SCREEN_LOCKED", "HOST_SCREEN_LOCKED",
                 "HOST_SCREEN_LOCKED", "PLATFORM_CAP_UNSUPPORTED", "PLATFORM_CAP_UNSUPPORTED", "HOST_SCREEN_LOCKED"},
        GateCase{"no_manager", false, false, false, false, true, "PLATFORM_CAP_UNSUPPORTED", "", "",
                 "PLATFORM_CAP_UNSUPPORTED", "PLATFORM_CAP_UNSUPPORTED", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalTest, SessionEndDetachesItsTerminalsOnceBeforeTheBackendHears) {
  std::string term_id;
  std::atomic<int> disconnects{0};
  std::atomic<bool> detached_first{false};
  EXPECT_CALL(*backend_, on_controller_disconnected(testing::_)).WillOnce([&](std::string_view) {
    detached_first = backend_->pty->viewer_credit(term_id).empty();
    ++disconnects;
  });
  {
    auto s = ctl();
    auto opened = s.call(WrpRpcRequest(sh_terminal()), 10);
    ASSERT_NE(attached(opened), nullptr) << opened.text;
    term_id = attached(opened)->summary.term_id;
    ASSERT_EQ(backend_->pty->viewer_credit(term_id).size(), 1u);
    s.c().reset_connection();
  }
  ASSERT_TRUE(eventually([&] { return disconnects.load() == 1; }));
  EXPECT_TRUE(detached_first.load());
  // The terminal itself lives on for a later attach.
  EXPECT_EQ(backend_->pty->list_terminals().size(), 1u);
}

// ---- exec_command

rq::ExecCommand command(std::string text, std::optional<std::uint64_t> timeout_ms = std::nullopt) {
  rq::ExecCommand ex;
  ex.req_tag = "tag-" + text.substr(0, 8);
  ex.target_id = "host";
  ex.command = std::move(text);
  ex.timeout_ms = timeout_ms;
  // /bin/sh -c reads no start-up files, so a slow account profile cannot
  // eat the time limit.
  ex.shell = "/bin/sh";
  return ex;
}

const ev::ExecCommandResult* result(const Received& r) {
  return r.message ? r.message->get<ev::ExecCommandResult>() : nullptr;
}

// Live (not zombie) processes in process group `pgid`.
int live_in_group(pid_t pgid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream f(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    f >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") ++n;
  }
  return n;
}

using ExecTest = TermFixture;

TEST_F(ExecTest, TimeLimitKillsTheWholeProcessGroup) {
  auto s = ctl();
  wevi_test::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // Direct mode, so the group leader is known before the time limit (a login
  // shell may spend longer than that reading its profile).
  auto ex = command("/bin/sh", 1000);
  ex.args = {"-c", "sleep 1000 & echo $$ > '" + pid_file.string() + "'; wait"};
  const auto started = std::chrono::steady_clock::now();
  s.send(WrpRpcRequest(ex), 30);
  auto r = s.reply(30);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_NE(result(r), nullptr) << r.text;
  EXPECT_TRUE(result(r)->timed_out);
  EXPECT_FALSE(result(r)->exit_code.has_value());
  EXPECT_GE(result(r)->duration_ms, 1000u);
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(result(r)->req_tag, ex.req_tag);
  pid_t pgid = 0;
  std::ifstream(pid_file) >> pgid;
  ASSERT_GT(pgid, 0) << r.text;
  EXPECT_TRUE(eventually([&] { return live_in_group(pgid) == 0; }));
}

TEST_F(ExecTest, CommandOutlivesItsSessionUntilItsTimeLimitAndFreesItsSlot) {
  std::string session_id;
  std::atomic<bool> ended{false};
  EXPECT_CALL(*backend_, on_controller_disconnected(testing::_)).WillOnce([&](std::string_view id) {
    session_id = std::string(id);
    ended = true;
  });
  wevi_test::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  constexpr auto kLimit = std::chrono::milliseconds(3000);
  const auto started = std::chrono::steady_clock::now();
  {
    auto s = ctl();
    auto ex = command("/bin/sh", kLimit.count());
    ex.args = {"-c", "sleep 1000 & echo $$ > '" + pid_file.string() + "'; wait"};
    s.send(WrpRpcRequest(ex), 30);
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      const auto n = std::filesystem::file_size(pid_file, ec);
      return !ec && n > 0;
    }));
    s.c().reset_connection();
  }
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  pid_t pgid = 0;
  std::ifstream(pid_file) >> pgid;
  ASSERT_GT(pgid, 0);
  // The session is gone; its command is not (checked while its time allows).
  if (std::chrono::steady_clock::now() - started < kLimit - std::chrono::milliseconds(500)) {
    EXPECT_GT(live_in_group(pgid), 0);
    EXPECT_EQ(wevi_zivara::server::running_commands(session_id), 1u);
  }
  ASSERT_TRUE(eventually([&] { return live_in_group(pgid) == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kLimit) << "killed before its time limit";
  // Its answer had nowhere to go; the slot is free again.
  EXPECT_TRUE(eventually([&] { return wevi_zivara::server::running_commands(session_id) == 0; }));
}

TEST_F(ExecTest, OutputCapStdinAndEmptyCommand) {
  auto s = ctl();
  auto ex = command("head -c 10000 /dev/zero | tr '\\0' a");
  ex.max_output_bytes = 10;  // raised to 4,096
  auto capped = s.call(WrpRpcRequest(ex), 40);
  ASSERT_NE(result(capped), nullptr) << capped.text;
  EXPECT_EQ(result(capped)->stdout_text, std::string(4096, 'a'));
  EXPECT_TRUE(result(capped)->truncated);
  EXPECT_EQ(result(capped)->exit_code, 0);

  auto fed = command("tr a-z A-Z");
  fed.stdin_text = "fed on stdin";
  auto upper = s.call(WrpRpcRequest(fed), 41);
  ASSERT_NE(result(upper), nullptr) << upper.text;
  EXPECT_EQ(result(upper)->stdout_text, "FED ON STDIN");

  auto failed = s.call(WrpRpcRequest(command("exit 3")), 42);
  ASSERT_NE(result(failed), nullptr) << failed.text;
  EXPECT_EQ(result(failed)->exit_code, 3);

  auto blank = s.call(WrpRpcRequest(command("   ")), 43);
  EXPECT_EQ(blank.req_id, 43u);
  EXPECT_EQ(error_code(blank), "INVALID_ARGUMENT");
  EXPECT_THAT(blank.text, testing::HasSubstr("INVALID_ARGUMENT: command must not be empty"));

  auto nul = command(std::string("echo a\0b", 8));
  EXPECT_EQ(error_code(s.call(WrpRpcRequest(nul), 44)), "INVALID_ARGUMENT");
}

TEST_F(ExecTest, OtherRequestsAreServedWhileCommandsRunAndTheNinthIsRefused) {
  auto s = ctl();
  for (std::uint64_t i = 0; i < 8; ++i) s.send(WrpRpcRequest(command("sleep 1000", 3000)), 50 + i);
  // Served while the eight run.
  auto targets = s.call(WrpRpcRequest(rq::ListTargets{}), 60);
  EXPECT_TRUE(targets.message && targets.message->get<ev::TargetsSnapshot>()) << targets.text;
  auto ninth = s.call(WrpRpcRequest(command("true")), 61);
  EXPECT_EQ(error_code(ninth), "SESSION_LIMIT") << ninth.text;
  for (std::uint64_t i = 0; i < 8; ++i) {
    auto r = s.reply(50 + i);
    ASSERT_NE(result(r), nullptr) << r.text;
    EXPECT_TRUE(result(r)->timed_out);
  }
  // The slots are back.
  auto after = s.call(WrpRpcRequest(command("echo again")), 62);
  ASSERT_NE(result(after), nullptr) << after.text;
  EXPECT_EQ(result(after)->stdout_text, "again\n");
}

}  // namespace
