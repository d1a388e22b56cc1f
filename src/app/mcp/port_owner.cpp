#include "app/mcp/port_owner.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace wevi_zivara_app_lib::mcp {

bool listeners_owned_by(std::string_view table, std::uint16_t port, uid_t uid, bool& seen) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, owner;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;
    unsigned local_port = 0;
    const std::string_view hex = std::string_view(local).substr(colon + 1);
    if (std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16).ec != std::errc{} || local_port != port)
      continue;
    unsigned long owner_uid = 0;
    if (std::from_chars(owner.data(), owner.data() + owner.size(), owner_uid).ec != std::errc{}) return false;
    seen = true;
    if (owner_uid != uid) return false;
  }
  return true;
}

bool loopback_listener_is_ours(std::uint16_t port) {
  bool seen = false;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!listeners_owned_by(table, port, ::geteuid(), seen)) return false;
  }
  return seen;
}

}  // namespace wevi_zivara_app_lib::mcp
