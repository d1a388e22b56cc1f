#pragma once
// Runs the same function in several forked processes released at once, and collects what
// each wrote to its pipe.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace wevi_test {

// `fn` runs in each child after all children exist; its text is sent back. Returns the
// texts in child order; a child that crashed or exited non-zero gives "<failed>".
inline std::vector<std::string> race_in_children(int children, const std::function<std::string()>& fn) {
  int gate[2];
  if (::pipe(gate) != 0) return {};
  std::vector<std::pair<pid_t, int>> kids;
  for (int i = 0; i < children; ++i) {
    int out[2];
    if (::pipe(out) != 0) break;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      ::close(out[0]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate
      const std::string text = fn();
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    kids.emplace_back(pid, out[0]);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<std::string> results;
  for (auto [pid, fd] : kids) {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    results.push_back(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "<failed>");
  }
  return results;
}

}  // namespace wevi_test
