// The bounded command runner against /bin/sh scripts: exit codes, time-outs with the whole
// process group killed and reaped, the output cap, standard input, the hand-over after exit.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/desktop_host/runner.hpp"
#include "app/desktop_host/tool_box.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host::platform;
using namespace std::chrono_literals;
using wevi_test::ToolBox;

std::optional<std::string> run(const ToolBox& box, std::string_view program, std::vector<std::string> args = {},
                               std::chrono::nanoseconds timeout = 30s, std::size_t cap = 4096,
                               std::optional<std::string_view> input = std::nullopt) {
  return run_command_stdout_bounded(box.env(), program, args, timeout, cap, input);
}

// A process that is neither running nor waiting to be reaped by us: gone, or a zombie of
// some other parent (a reparented grandchild).
bool process_gone_or_not_ours(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  if (state != 'Z') return false;
  // A zombie: it must not be our child.
  std::istringstream rest(line.substr(close + 4));
  pid_t ppid = 0;
  rest >> ppid;
  return ppid != ::getpid();
}

pid_t read_pid(const std::filesystem::path& p) {
  pid_t pid = 0;
  wevi_test::wait_until([&] {
    std::ifstream in(p);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

struct OutputCase {
  const char* name;
  const char* body;
  std::size_t cap;
  std::optional<std::string> input;
  std::optional<std::string> expected;
};

TEST(Runner, ExitStatusOutputCapAndInputDecideTheResult) {
  const OutputCase cases[] = {
      {"prints_ok", "printf ok", 4096, std::nullopt, "ok"},
      {"output_then_exit_1", "printf partial; exit 1", 4096, std::nullopt, std::nullopt},
      {"killed_by_signal", "printf x; kill -9 $$", 4096, std::nullopt, std::nullopt},
      {"three_under_cap_4", "printf abc", 4, std::nullopt, "abc"},
      {"ten_in_one_write_cap_4", "printf 0123456789", 4, std::nullopt, "0123"},
      {"stderr_only", "printf oops >&2", 4096, std::nullopt, ""},
      {"stdin_is_at_end", "cat; printf done", 4096, std::nullopt, "done"},
      {"stdin_bytes_given", "cat", 4096, "line one\nline two", "line one\nline two"},
      {"stdin_empty_given", "cat; printf end", 4096, "", "end"},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    ToolBox box;
    box.script("prog", c.body);
    EXPECT_EQ(run(box, "prog", {}, 30s, c.cap, c.input), c.expected);
  }
}

TEST(Runner, LargeInputAndOutputPassWhole) {
  ToolBox box;
  box.script("prog", "cat");
  const std::string big(3 * 1024 * 1024 + 17, 'q');
  EXPECT_EQ(run(box, "prog", {}, 30s, big.size(), big), big);
}

TEST(Runner, MissingProgramFailsAtOnce) {
  ToolBox box;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(box, "no-such-program", {}, 30s), std::nullopt);
  EXPECT_EQ(run(box, "/nonexistent/dir/prog", {}, 30s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  CommandOutcome outcome = run_command(box.env(), {"no-such-program", {}, 30s, 16, std::nullopt});
  EXPECT_EQ(outcome.end, CommandOutcome::End::StartFailed);
  EXPECT_FALSE(outcome.start_error.empty());
}

TEST(Runner, ArgumentsReachTheProgramUnchanged) {
  ToolBox box;
  box.script("prog", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  EXPECT_EQ(run(box, "prog", {"a b", "'q'", "\"dq\"", "$(id)", "; rm -rf /", "*", ""}),
            "[a b]['q'][\"dq\"][$(id)][; rm -rf /][*][]");
}

TEST(Runner, TimeOutKillsTheWholeGroupAndLeavesNoZombie) {
  ToolBox box;
  box.script("prog", "sleep 60 & echo $! > '" + box.file("bg.pid").string() + "'; echo $$ > '" +
                         box.file("main.pid").string() + "'; sleep 60");
  const auto start = std::chrono::steady_clock::now();
  const CommandOutcome outcome = run_command(box.env(), {"prog", {}, 500ms, 4096, std::nullopt});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.end, CommandOutcome::End::TimedOut);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 20s);
  const pid_t main_pid = read_pid(box.file("main.pid"));
  const pid_t bg_pid = read_pid(box.file("bg.pid"));
  ASSERT_GT(main_pid, 0);
  ASSERT_GT(bg_pid, 0);
  // The shared reaper collects the killed program; the background sleep was killed with it.
  EXPECT_TRUE(wevi_test::wait_until([&] { return process_gone_or_not_ours(main_pid); }));
  EXPECT_TRUE(wevi_test::wait_until([&] { return process_gone_or_not_ours(bg_pid); }));
  EXPECT_NE(::kill(main_pid, 0), 0);
}

TEST(Runner, BackgroundChildHoldingThePipeFailsAfterTheHandOver) {
  ToolBox box;
  box.script("prog", "sleep 60 & echo $! > '" + box.file("bg.pid").string() + "'; printf early");
  const auto start = std::chrono::steady_clock::now();
  const CommandOutcome outcome = run_command(box.env(), {"prog", {}, 30s, 4096, std::nullopt});
  const auto took = std::chrono::steady_clock::now() - start;
  const pid_t bg = read_pid(box.file("bg.pid"));
  if (bg > 0) ::kill(bg, SIGKILL);
  EXPECT_EQ(outcome.end, CommandOutcome::End::Exited);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(outcome.output_complete);
  EXPECT_FALSE(outcome.succeeded());
  EXPECT_GE(took, kOutputHandOver);
  EXPECT_LT(took, 20s);
}

TEST(Runner, RunsLeaveNoThreadBehind) {
  ToolBox box;
  box.script("prog", "printf ok");
  box.script("slow", "sleep 60");
  ASSERT_EQ(run(box, "prog"), "ok");
  ASSERT_EQ(run(box, "slow", {}, 100ms), std::nullopt);  // starts the shared reaper
  const std::size_t before = thread_count();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(run(box, "prog"), "ok");
    ASSERT_EQ(run(box, "slow", {}, 50ms), std::nullopt);
  }
  EXPECT_EQ(thread_count(), before);
}

TEST(Runner, HandInputFeedsAProgramThatMayStayBehind) {
  ToolBox box;
  const std::string got = box.file("got").string();
  box.script("takes", "cat > '" + got + "'");
  box.script("owner", "cat > '" + got + "'; sleep 60");
  box.script("deaf", "sleep 60");
  box.script("refuses", "cat > /dev/null; exit 3");
  const std::string text(1 << 20, 'z');

  EXPECT_EQ(hand_input_to_command(box.env(), "takes", {}, text, 5s, 5s), HandOver::Exited);
  EXPECT_EQ(wevi_test::read_file(got), text);
  EXPECT_EQ(hand_input_to_command(box.env(), "owner", {}, "kept", 5s, 300ms), HandOver::LeftRunning);
  // The text is in the program's pipe; it writes the file when it gets to it.
  EXPECT_TRUE(wevi_test::wait_until([&] { return wevi_test::read_file(got) == "kept"; }));
  EXPECT_EQ(hand_input_to_command(box.env(), "refuses", {}, "x", 5s, 5s), HandOver::Failed);
  // Never reads: the socket fills and the write window ends.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(hand_input_to_command(box.env(), "deaf", {}, text, 300ms, 5s), HandOver::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(hand_input_to_command(box.env(), "absent", {}, "x", 5s, 5s), HandOver::Failed);
}

}  // namespace
