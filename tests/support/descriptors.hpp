#pragma once
// The open descriptors of a process as /proc shows them, for tests that check what
// a program hands on to the processes it starts (nothing but what it means to):
//
//   auto fds = open_descriptors(pid);            fd number and link text ("socket:[123]", a path)
//   auto names = socket_names(pid);              inode -> "tcp 0.0.0.0:17582 listening", "unix /path", ...
//   auto peers = unix_peers(ns);                 unix socket inode -> its peer's inode, in namespace `ns`
//   auto kids = descendants_named(pid, "WebKitWebProcess");   the processes below `pid` by program name
//
// Socket names come from the tables of the process's own network namespace
// (/proc/<pid>/net/...), so they also name sockets of a namespace the test made.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/netns.hpp"
#include "support/processes.hpp"

namespace wevi_test {

struct OpenDescriptor {
  int fd = -1;
  std::string target;  // the /proc/<pid>/fd link: a path, "socket:[N]", "pipe:[N]", "anon_inode:..."
};

inline std::vector<OpenDescriptor> open_descriptors(pid_t pid) {
  std::vector<OpenDescriptor> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(e.path(), link_ec);
    if (link_ec) continue;  // closed meanwhile
    out.push_back({std::atoi(e.path().filename().c_str()), target.string()});
  }
  return out;
}

// The inode of a "socket:[N]" or "pipe:[N]" link; 0 for anything else.
inline unsigned long link_inode(const std::string& target, std::string_view kind) {
  const std::string prefix = std::string(kind) + ":[";
  if (!target.starts_with(prefix)) return 0;
  return std::strtoul(target.c_str() + prefix.size(), nullptr, 10);
}

namespace descriptors_detail {

// "0100007F:446E" (or its 32-digit IPv6 form) as "127.0.0.1:17518" / "[::]:17582".
inline std::string address_text(const std::string& hex) {
  const auto colon = hex.find(':');
  if (colon == std::string::npos) return hex;
  const std::string ip = hex.substr(0, colon);
  const unsigned port = static_cast<unsigned>(std::strtoul(hex.c_str() + colon + 1, nullptr, 16));
  char text[INET6_ADDRSTRLEN] = "?";
  if (ip.size() == 8) {
    in_addr a{};
    a.s_addr = static_cast<in_addr_t>(std::strtoul(ip.c_str(), nullptr, 16));
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  in6_addr a{};
  for (int word = 0; word < 4 && ip.size() == 32; ++word) {
    const auto v = static_cast<std::uint32_t>(std::strtoul(ip.substr(word * 8, 8).c_str(), nullptr, 16));
    std::memcpy(a.s6_addr + word * 4, &v, 4);  // each word is in the kernel's (host) order
  }
  ::inet_ntop(AF_INET6, &a, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

}  // namespace descriptors_detail

// The inet and unix sockets of `pid`'s network namespace, by inode.
inline std::map<unsigned long, std::string> socket_names(pid_t pid) {
  std::map<unsigned long, std::string> out;
  const std::string net = "/proc/" + std::to_string(pid) + "/net/";
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in(net + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!f || inode == 0) continue;
      std::string name = std::string(table) + " " + descriptors_detail::address_text(local);
      if (std::string_view(table).starts_with("tcp")) name += state == "0A" ? " listening" : " connected";
      out[inode] = name;
    }
  }
  std::ifstream in(net + "unix");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, refs, protocol, flags, type, st, path;
    unsigned long inode = 0;
    f >> num >> refs >> protocol >> flags >> type >> st >> inode;
    f >> path;
    if (inode != 0) out[inode] = "unix " + (path.empty() ? std::string("(unnamed)") : path);
  }
  return out;
}

// The connected unix sockets of namespace `ns`, each by inode with its peer's
// inode, as `ss` reads them from the kernel ("u_str ESTAB 0 0 <path or *> <inode>
// <peer path or *> <peer inode>"; the paths here hold no blanks).
inline std::map<unsigned long, unsigned long> unix_peers(const std::string& ns) {
  std::map<unsigned long, unsigned long> out;
  std::istringstream in(netns::capture("ip netns exec " + ns + " ss -xanH 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string kind, state, recv_q, send_q, local, peer;
    unsigned long inode = 0, peer_inode = 0;
    f >> kind >> state >> recv_q >> send_q >> local >> inode >> peer >> peer_inode;
    if (f && inode != 0 && peer_inode != 0) out[inode] = peer_inode;
  }
  return out;
}

// The processes below `pid` (children, their children, ...) whose program's file
// name is `name`.
inline std::vector<pid_t> descendants_named(pid_t pid, std::string_view name) {
  const auto all = list_processes();
  std::set<pid_t> below{pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all)
      if (below.contains(p.parent) && below.insert(p.pid).second) grew = true;
  }
  std::vector<pid_t> out;
  for (const auto& p : all)
    if (p.pid != pid && below.contains(p.pid) && !p.argv.empty() && std::filesystem::path(p.argv[0]).filename() == name)
      out.push_back(p.pid);
  return out;
}

}  // namespace wevi_test
