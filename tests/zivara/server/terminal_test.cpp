// Terminal and command requests through our host and the test controller,
// with real login shells on PTYs and real processes behind exec_command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "proto/wire/term_packet.hpp"
#include "term_fixture.hpp"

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
  const char* open_code;   // open_terminal with mcp_origin
  const char* list_code;   // list_terminals ("" answers a snapshot)
  const char* exec_code;   // exec_command with mcp_origin ("" runs)
  const char* close_code;  // close_terminal ("" answers a snapshot)
};

class TerminalGateTest : public TermFixture, public testing::WithParamInterface<GateCase> {};

TEST_P(TerminalGateTest, GatesAnswerInTheirOrder) {
  const auto& g = GetParam();
  backend_->refuse_mcp = g.mcp_refused;
  backend_->terminals = !g.service_off;
  backend_->user_logged_in = !g.no_user;
  backend_->screen_locked = g.locked;
  std::shared_ptr<wevi_zivara::pty::PtySessionManager> kept;
  if (g.no_manager) kept = std::exchange(backend_->pty, nullptr);
  auto s = ctl();
  auto code_or_empty = [](const Received& r) { return r.message && r.message->get<ev::Error>() ? error_code(r) : ""; };

  EXPECT_EQ(code_or_empty(s.call(WrpRpcRequest(sh_terminal(true)), 10)), g.open_code);
  EXPECT_EQ(code_or_empty(s.call(WrpRpcRequest(rq::ListTerminals{"host"}), 11)), g.list_code);
  EXPECT_EQ(code_or_empty(s.call(WrpRpcRequest(rq::CloseTerminal{"host", "t-none", false}), 12)), g.close_code);
  rq::ExecCommand ex;
  ex.target_id = "host";
  ex.command = "true";
  ex.shell = "/bin/sh";  // no start-up files: the answer comes at once
  ex.mcp_origin = true;
  auto exec = s.call(WrpRpcRequest(ex), 13);
  EXPECT_EQ(code_or_empty(exec), g.exec_code) << exec.text;
  if (kept) backend_->pty = kept;
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalGateTest,
                         testing::Values(GateCase{"mcp_first", true, true, true, true, true, "PERM_MCP_DISABLED",
                                                  "PERM_TERMINAL_DISABLED", "PERM_MCP_DISABLED",
                                                  "PLATFORM_CAP_UNSUPPORTED"},
                                         GateCase{"service", false, true, true, true, false, "PERM_TERMINAL_DISABLED",
                                                  "PERM_TERMINAL_DISABLED", "PERM_TERMINAL_DISABLED", ""},
                                         GateCase{"no_user", false, false, true, false, false,
                                                  "HOST_USER_NOT_LOGGED_IN", "", "HOST_SCREEN_LOCKED", ""},
                                         GateCase{"locked", false, false, false, true, false, "HOST_SCREEN_LOCKED",
                                                  "HOST_SCREEN_LOCKED", "HOST_SCREEN_LOCKED", ""},
                                         GateCase{"no_manager", false, false, false, false, true,
                                                  "PLATFORM_CAP_UNSUPPORTED", "", "", "PLATFORM_CAP_UNSUPPORTED"}),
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
  EXPECT_EQ(result(r)->req_tag, ex.req_tag);
  pid_t pgid = 0;
  std::ifstream(pid_file) >> pgid;
  ASSERT_GT(pgid, 0) << r.text;
  EXPECT_TRUE(eventually([&] { return live_in_group(pgid) == 0; }));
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
