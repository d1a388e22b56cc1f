// Stopping processes by id, as a namespace does with what runs inside it when it goes.
// While the tests run, the ids of ended processes come round to new ones every two
// minutes or so; a stop ends the processes it was given and no process that took one of
// their ids after they ended.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/wait_until.hpp"

namespace {

namespace netns = wevi_test::netns;

bool put(int fd, pid_t value) { return ::write(fd, &value, sizeof value) == sizeof value; }
pid_t take(int fd) {
  pid_t value = -1;
  return ::read(fd, &value, sizeof value) == sizeof value ? value : -1;
}

// The next process of the caller's PID namespace gets the id after `last`.
bool hand_out_next_after(pid_t last) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(last);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

enum Outcome : int {
  kNewcomerLeftRunning = 0,
  kNewcomerKilled = 1,
  kIdNotTakenAgain = 2,
  kNoIdControl = 3,
  kSetUpFailed = 4,
  kNoPidNamespace = 5,
};

// The first process of a PID namespace of its own, where ids are ours to hand out. Its
// child `parent` starts `given`, which a SIGTERM ends, collects it as soon as it ends and
// at once starts `newcomer` on the same id, which ignores SIGTERM. The first process,
// which is not `given`'s parent, stops `given` by its id with a grace of 1.5 s.
int stop_inside_a_pid_namespace() {
  int ids[2], checked[2];
  if (::pipe(ids) != 0 || ::pipe(checked) != 0) return kSetUpFailed;
  const pid_t parent = ::fork();
  if (parent < 0) return kSetUpFailed;
  if (parent == 0) {
    const pid_t given = ::fork();
    if (given == 0) {
      ::pause();
      ::_exit(0);
    }
    put(ids[1], given);
    while (::waitpid(given, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!hand_out_next_after(given - 1)) ::_exit(kNoIdControl);
    const pid_t newcomer = ::fork();
    if (newcomer == 0) {
      ::signal(SIGTERM, SIG_IGN);
      ::pause();
      ::_exit(0);
    }
    put(ids[1], newcomer);
    (void)take(checked[0]);  // the stop is over
    int status = 0;
    const bool killed = ::waitpid(newcomer, &status, WNOHANG) == newcomer;
    ::kill(newcomer, SIGKILL);
    ::waitpid(newcomer, nullptr, 0);
    ::_exit(newcomer != given ? kIdNotTakenAgain : killed ? kNewcomerKilled : kNewcomerLeftRunning);
  }
  const pid_t given = take(ids[0]);
  if (given <= 0) return kSetUpFailed;
  netns::stop_processes({given}, std::chrono::milliseconds(1500));
  // The newcomer has started (with the old stop, the grace saw it come); give it the time
  // a late SIGKILL would need to land.
  const pid_t newcomer = take(ids[0]);
  if (newcomer <= 0) return kSetUpFailed;
  ::usleep(100'000);
  put(checked[1], 0);
  int status = 0;
  while (::waitpid(parent, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kSetUpFailed;
}

TEST(StopProcesses, AnIdThatWentToANewProcessOnceTheGivenOneEndedIsNotSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace and its ids need root";
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(kNoPidNamespace);
    const pid_t first = ::fork();  // id 1 of the new namespace
    if (first == 0) ::_exit(stop_inside_a_pid_namespace());
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : kSetUpFailed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoPidNamespace || WEXITSTATUS(status) == kNoIdControl)
    GTEST_SKIP() << "this machine gives no PID namespace whose ids a test may hand out";
  EXPECT_EQ(WEXITSTATUS(status), kNewcomerLeftRunning)
      << "1: the stop killed the process that took the id after the given one ended; 2: the id "
         "was not taken again; 4: the set-up failed";
}

// A peer inside a namespace that went first: the namespace's stop collected it, and the
// peer sees it ended. Before, it took itself for running, and its own stop then signalled
// the id, free again, for three seconds, and whoever had it by then.
TEST(StopProcesses, APeerThatItsNamespacesStopCollectedHasEndedAndTakesNoSignal) {
  WEVI_REQUIRE_NETNS();
  auto ns = std::make_unique<netns::Namespace>("stop");
  ASSERT_TRUE(ns->ok());
  wevi_test::Peer peer({"sleep", "60"}, ns->name());
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(wevi_test::wait_until([&] { return !netns::capture("ip netns pids " + ns->name()).empty(); }));
  ns.reset();
  EXPECT_FALSE(peer.running());
  EXPECT_FALSE(peer.signal(SIGTERM));
}

}  // namespace
