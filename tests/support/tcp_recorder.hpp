#pragma once
// A TCP listener that records who reaches it, for tests that must show nothing was sent:
// Python's standard library on an address of a test namespace (or on loopback), printing
// "accepted" for each connection and "received <n>" for each read of n bytes; it never
// answers.
//
//   TcpRecorder rec("10.77.0.2", pair.b.name());   ASSERT_NE(rec.port, 0) << rec.peer.describe();
//   rec.accepted()                                  connections so far (read from its log)
#include <cstdint>
#include <sstream>
#include <string>

#include "support/peers.hpp"

namespace wevi_test {

struct TcpRecorder {
  TcpRecorder(const std::string& ip, const std::string& netns = {})
      : peer({"python3", "-u", "-c",
              "import socket, sys, threading\n"
              "s = socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
              "s.bind((sys.argv[1], 0))\n"
              "s.listen(16)\n"
              "print('listening', s.getsockname()[1])\n"
              "def read(c):\n"
              "  while True:\n"
              "    d = c.recv(65536)\n"
              "    if not d: return\n"
              "    print('received', len(d))\n"
              "while True:\n"
              "  c, _ = s.accept()\n"
              "  print('accepted')\n"
              "  threading.Thread(target=read, args=(c,), daemon=True).start()\n",
              ip},
             netns) {
    if (auto line = peer.wait_line("listening ")) port = static_cast<std::uint16_t>(std::stoi(*line));
  }
  std::size_t accepted() const {
    std::istringstream in(peer.log());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line == "accepted") ++n;
    return n;
  }

  Peer peer;
  std::uint16_t port = 0;
};

}  // namespace wevi_test
