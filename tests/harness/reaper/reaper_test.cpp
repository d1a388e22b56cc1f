// test_reaper, which every test program runs under: whatever a test program
// leaves running ends with it, however the program ends.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/peers.hpp"
#include "support/processes.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace wevi_test;

struct ReaperRun {
  pid_t pid = -1;
  TempDir dir;
};

// Starts the reaper over `sh -c script`; the script writes the pids it leaves behind
// into the file "pids" of the run's folder, one a line.
void start_reaper(ReaperRun& run, const std::string& script) {
  std::vector<std::string> argv = {TEST_REAPER_PATH, "sh", "-c", script};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, run.dir.path().c_str());
  posix_spawn_file_actions_addopen(&fa, 2, run.dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(posix_spawn(&run.pid, args[0], &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
}

std::vector<pid_t> left_pids(const ReaperRun& run, std::size_t expected) {
  std::vector<pid_t> pids;
  wait_until([&] {
    pids.clear();
    const std::string text = read_file(run.dir.path() / "pids").value_or("");
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      if (end == std::string::npos) break;
      pids.push_back(static_cast<pid_t>(std::stol(text.substr(at, end - at))));
      at = end + 1;
    }
    return pids.size() >= expected;
  });
  return pids;
}

int wait_status(pid_t pid) {
  int status = 0;
  EXPECT_TRUE(wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  return status;
}

bool gone(pid_t pid) {
  const auto e = read_process(pid);
  return !e || e->state == 'Z';
}

// Processes left behind the ways tests leave them: a plain background child, one
// in a session of its own, one whose parent ended (handed to the reaper).
constexpr const char* kLeaveThree =
    "sleep 1000 & echo $! >>pids.part; "
    "setsid sleep 1000 & echo $! >>pids.part; "
    "sh -c 'sleep 1000 & echo $! >>pids.part' ; "
    "mv pids.part pids; ";

struct EndCase {
  const char* name;
  const char* ending;  // how the test program ends, after leaving its three processes
  bool signalled;
  int code;  // exit code, or the signal
};

class ReaperEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ReaperEnds, EndsWhatTheProgramLeftAndKeepsItsStatus) {
  const EndCase c = GetParam();
  ReaperRun run;
  start_reaper(run, std::string(kLeaveThree) + c.ending);
  const auto pids = left_pids(run, 3);
  ASSERT_EQ(pids.size(), 3u);
  const int status = wait_status(run.pid);
  if (c.signalled) {
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.code);
  } else {
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.code);
  }
  for (const pid_t p : pids) EXPECT_TRUE(wait_until([&] { return gone(p); })) << "pid " << p << " still runs";
  EXPECT_NE(read_file(run.dir.path() / "err").value_or("").find("left 3 processes running"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Endings, ReaperEnds,
                         ::testing::Values(EndCase{"passes", "exit 0", false, 0}, EndCase{"fails", "exit 3", false, 3},
                                           EndCase{"crashes", "kill -SEGV $$", true, SIGSEGV},
                                           EndCase{"aborts", "kill -ABRT $$", true, SIGABRT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reaper, PassesATerminationOnToTheProgram) {
  ReaperRun run;
  start_reaper(run, std::string("trap 'exit 7' TERM; ") + kLeaveThree + "while :; do sleep 0.05; done");
  const auto pids = left_pids(run, 3);
  ASSERT_EQ(pids.size(), 3u);
  ::kill(run.pid, SIGTERM);
  const int status = wait_status(run.pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
  for (const pid_t p : pids) EXPECT_TRUE(wait_until([&] { return gone(p); })) << "pid " << p << " still runs";
}

TEST(Reaper, TheProgramDiesWithAKilledReaper) {
  ReaperRun run;
  start_reaper(run, "echo $$ >pids; while :; do sleep 0.05; done");
  const auto pids = left_pids(run, 1);
  ASSERT_EQ(pids.size(), 1u);
  ::kill(run.pid, SIGKILL);
  wait_status(run.pid);
  EXPECT_TRUE(wait_until([&] { return gone(pids[0]); })) << "the test program outlived its reaper";
}

TEST(Reaper, AProgramThatCannotStartIsAFailure) {
  ReaperRun run;
  std::vector<std::string> argv = {TEST_REAPER_PATH, "/nonexistent/program"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&run.pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  const int status = wait_status(run.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

}  // namespace
