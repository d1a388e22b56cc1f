#pragma once
// The processes of this machine as /proc shows them, for tests whose program starts
// processes of its own (a watchdog, a dialog) that the test never started itself:
//
//   auto all = list_processes();                    pid, parent, state ('Z': unreaped), command line
//   auto mine = processes_mentioning(dir.path().string());   whose command line names a folder of the test
//   become_child_subreaper();                      orphans of our descendants become our children
//   reap_new_children(before, deadline)            waits for and reaps the children not in `before`
//
// Zombies show an empty command line; their parent and state are still there.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "support/peers.hpp"
#include "support/temp_files.hpp"

namespace wevi_test {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  std::vector<std::string> argv;
};

// The entry of one process; none once it is gone.
inline std::optional<ProcessEntry> read_process(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  const auto stat = read_file(dir / "stat");
  if (!stat) return std::nullopt;
  // "pid (comm) S ppid ...": the name may hold blanks and parentheses.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 4 > stat->size()) return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  e.state = (*stat)[close + 2];
  e.parent = static_cast<pid_t>(std::strtol(stat->c_str() + close + 4, nullptr, 10));
  const std::string cmdline = read_file(dir / "cmdline").value_or("");
  for (std::size_t at = 0; at < cmdline.size();) {
    const auto end = cmdline.find('\0', at);
    e.argv.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return e;
}

inline std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (auto e = read_process(static_cast<pid_t>(std::stol(name)))) out.push_back(std::move(*e));
  }
  return out;
}

// Living processes with an argument that contains `text`.
inline std::vector<ProcessEntry> processes_mentioning(const std::string& text) {
  std::vector<ProcessEntry> out;
  for (auto& e : list_processes())
    if (std::any_of(e.argv.begin(), e.argv.end(), [&](const std::string& a) { return a.find(text) != a.npos; }))
      out.push_back(std::move(e));
  return out;
}

inline std::set<pid_t> child_pids() {
  std::set<pid_t> out;
  for (const auto& e : list_processes())
    if (e.parent == ::getpid()) out.insert(e.pid);
  return out;
}

// Orphaned descendants are handed to this process instead of the system's first one.
inline bool become_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

// Reaps every child that is not in `before` as it ends, until none is left or the limit
// has passed; true when none is left.
inline bool reap_new_children(const std::set<pid_t>& before, std::chrono::milliseconds limit = kReadyLimit) {
  return wait_until(
      [&] {
        bool left = false;
        for (const pid_t p : child_pids()) {
          if (before.contains(p)) continue;
          if (::waitpid(p, nullptr, WNOHANG) != p) left = true;
        }
        return !left;
      },
      limit);
}

}  // namespace wevi_test
