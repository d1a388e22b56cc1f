// test_reaper <program> [arguments...]
//
// Runs one test program and, once it has ended, however it ended (passed,
// failed, aborted by a sanitizer, killed), ends every process it left behind:
// hosts, Xvfb servers, web drivers and programs under test that a crashed
// test never got to stop would otherwise hold their ports and displays for
// good. CTest starts every test program through it.
//
// The reaper is a child subreaper, so a descendant whose parent ends is handed
// to it rather than to the system's first process: whatever the test started,
// directly or through programs of its own, stays below the reaper until the
// reaper ends it. The test program itself dies with the reaper (a parent-death
// signal), so a time-out that kills the reaper does not leave the test
// running. SIGINT, SIGTERM and SIGHUP are passed on to the test program. The
// reaper ends with the test program's status: its exit code, or the same
// signal.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_test_pid = 0;

void pass_on(int signal) {
  if (g_test_pid > 0) ::kill(g_test_pid, signal);
}

// Parent of every living process, from /proc/<pid>/stat ("pid (name) S ppid ...").
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string path = std::string("/proc/") + d->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The name may hold blanks and parentheses: the state follows the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr || std::strlen(close) < 5) continue;
    out[static_cast<pid_t>(pid)] = static_cast<pid_t>(std::strtol(close + 4, nullptr, 10));
  }
  ::closedir(proc);
  return out;
}

std::set<pid_t> descendants(pid_t root) {
  const auto parent_of = parents();
  std::set<pid_t> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parent_of)
      if ((parent == root || out.contains(parent)) && out.insert(pid).second) grew = true;
  }
  return out;
}

std::string name_of(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
  if (f == nullptr) return "?";
  char buf[64] = {};
  if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
  std::fclose(f);
  std::string name = buf;
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

void reap_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Kills what is left below the reaper until nothing is (a process may start
// another between the listing and its kill), for at most ten seconds.
void end_leftovers(const char* program) {
  std::set<pid_t> named;
  std::string names;
  const std::time_t give_up = std::time(nullptr) + 10;
  for (;;) {
    reap_children();
    const auto left = descendants(::getpid());
    if (left.empty() || std::time(nullptr) > give_up) break;
    for (const pid_t pid : left) {
      if (named.insert(pid).second) names += " " + name_of(pid) + "(" + std::to_string(pid) + ")";
      ::kill(pid, SIGKILL);
    }
    ::usleep(20'000);
  }
  if (!named.empty())
    std::fprintf(stderr, "test_reaper: %s left %zu processes running; ended:%s\n", program, named.size(),
                 names.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: test_reaper <program> [arguments...]\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("test_reaper: PR_SET_CHILD_SUBREAPER");
    return 2;
  }
  const pid_t reaper = ::getpid();
  const pid_t test = ::fork();
  if (test < 0) {
    std::perror("test_reaper: fork");
    return 2;
  }
  if (test == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != reaper) ::_exit(127);  // the reaper was gone before the signal was set
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "test_reaper: cannot start %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  g_test_pid = test;
  struct sigaction forward{};
  forward.sa_handler = pass_on;
  ::sigemptyset(&forward.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &forward, nullptr);

  // Orphans handed to the reaper while the test runs are reaped as they end.
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == test) break;
    if (ended < 0 && errno == ECHILD) break;
  }
  g_test_pid = 0;
  end_leftovers(argv[1]);

  if (WIFSIGNALED(status)) {
    const int s = WTERMSIG(status);
    std::signal(s, SIG_DFL);
    // No core file of the reaper's own: the test program's is the one to read.
    ::prctl(PR_SET_DUMPABLE, 0);
    ::raise(s);
    return 128 + s;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
