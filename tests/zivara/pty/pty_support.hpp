// Helpers of the pseudo-terminal and multiplexer tests: a host environment confined to
// the test's directory, output reads by deadline and a view of /proc.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.hpp"
#include "support/temp_files.hpp"
#include "zivara/pty/platform_pty.hpp"

namespace wevi_test {

namespace pty = wevi_zivara::pty;

// Peers get this long to answer; a busy machine under sanitizers is slow.
inline constexpr std::chrono::seconds kPeerDeadline{30};

// HOME and HISTFILE inside `dir`, a plain PATH, the real user.
inline pty::ProcessEnv test_env(const std::filesystem::path& dir) {
  pty::ProcessEnv env;
  env.vars = {{"HOME", dir.string()},
              {"HISTFILE", (dir / ".history").string()},
              {"PATH", "/usr/bin:/bin"},
              {"USER", "tester"},
              {"PS1", "$ "}};
  env.uid = ::geteuid();
  return env;
}

// A host over test_env without a multiplexer.
inline pty::PtyHost test_host(const std::filesystem::path& dir) {
  pty::PtyHost host;
  host.env = test_env(dir);
  return host;
}

inline std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Reads the session's output into `seen` until it contains `needle` (true) or the
// output ends or the deadline passes (false).
inline bool read_until(pty::platform_pty::UnixPtyReader& reader, std::string& seen, std::string_view needle,
                       std::chrono::seconds deadline = kPeerDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  while (seen.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto r = reader.read(buf, left);
    if (!r || r->end_of_output) return false;
    seen.append(buf, r->bytes);
  }
  return true;
}

// Reads until the session's output ends (true) or the deadline passes (false).
inline bool read_to_end(pty::platform_pty::UnixPtyReader& reader, std::string& seen,
                        std::chrono::seconds deadline = kPeerDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto r = reader.read(buf, left);
    if (!r) return true;
    if (r->end_of_output) return true;
    seen.append(buf, r->bytes);
  }
}

struct ProcInfo {
  int pid = 0;
  std::string comm;
  char state = '?';
  int pgid = 0;
  int sid = 0;
};

// Every process visible in /proc.
inline std::vector<ProcInfo> all_processes() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat;
    try {  // a process that ends between the open and the read fails the read, which throws
      stat.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
      continue;
    }
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcInfo p;
    p.pid = std::stoi(name);
    p.comm = stat.substr(open + 1, close - open - 1);
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d %d %d", &p.state, &ppid, &p.pgid, &p.sid) != 4) continue;
    out.push_back(p);
  }
  ::closedir(d);
  return out;
}

// Live (not zombie) processes of the session led by `sid`.
inline std::vector<ProcInfo> live_session_processes(int sid) {
  std::vector<ProcInfo> out;
  for (const auto& p : all_processes())
    if (p.sid == sid && p.state != 'Z') out.push_back(p);
  return out;
}

inline bool session_runs(int sid, std::string_view comm) {
  for (const auto& p : live_session_processes(sid))
    if (p.comm == comm) return true;
  return false;
}

inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

}  // namespace wevi_test
