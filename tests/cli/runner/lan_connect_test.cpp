// `zivara connect` to an address on this machine's LAN, as a user types it: the connect
// binds its socket to the LAN interface and races it against the system's own route, a
// path that loopback never takes. Whatever answers there (nothing, a refusal, a peer that
// accepts and stays silent, one that answers garbage, our host) the command ends with
// an error that names the address, or connects; it never crashes.
//
//   namespace b (10.77.0.2, the command line)  --veth--  namespace a (10.77.0.1)
#include <gtest/gtest.h>

#include <chrono>

#include "cli_session.hpp"
#include "support/netns.hpp"

namespace {

using namespace std::chrono_literals;
using wevi_test::CliSession;
namespace netns = wevi_test::netns;

// A TCP listener in a namespace that accepts and then stays silent, or answers a
// fixed reply and closes. It replies once the whole request head is in and closes
// only after the peer did: a close with bytes still unread would be a reset, which
// could reach the command before the reply.
std::unique_ptr<wevi_test::Peer> listener_in(const std::string& ns, std::uint16_t port, const std::string& reply,
                                             bool silent) {
  const std::string script =
      "import socket,sys,time\n"
      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('10.77.0.1', int(sys.argv[1]))); s.listen(8); print('listening', flush=True)\n"
      "held=[]\n"
      "def answer(c):\n"
      "  c.settimeout(10); head=b''\n"
      "  while b'\\r\\n\\r\\n' not in head:\n"
      "    d=c.recv(4096)\n"
      "    if not d: return\n"
      "    head+=d\n"
      "  c.sendall(sys.argv[3].encode('latin-1')); c.shutdown(socket.SHUT_WR)\n"
      "  while c.recv(4096): pass\n"
      "while True:\n"
      "  c,_=s.accept()\n"
      "  if sys.argv[2]=='silent': held.append(c); continue\n"
      "  try: answer(c)\n"
      "  except OSError: pass\n"
      "  c.close()\n";
  auto p = std::make_unique<wevi_test::Peer>(
      std::vector<std::string>{"python3", "-c", script, std::to_string(port), silent ? "silent" : "reply", reply}, ns);
  return p->wait_line("listening") ? std::move(p) : nullptr;
}

struct LanCase {
  const char* name;
  const char* address;  // in namespace a's subnet
  const char* peer;     // "none", "silent" or the reply a listener at port 7001 gives
  const char* error;    // what the error names after the address
};

class LanConnect : public ::testing::TestWithParam<LanCase> {};

TEST_P(LanConnect, EndsWithAnErrorNamingTheAddress) {
  WEVI_REQUIRE_NETNS();
  const LanCase c = GetParam();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  std::unique_ptr<wevi_test::Peer> peer;
  if (std::string_view(c.peer) != "none") {
    const bool silent = std::string_view(c.peer) == "silent";
    peer = listener_in(pair.a.name(), 7001, silent ? "" : c.peer, silent);
    ASSERT_TRUE(peer);
  }
  CliSession cli;
  const auto r = cli.run_in(pair.b.name(), {"connect", c.address});
  ASSERT_TRUE(r.status.has_value()) << "the command crashed or hung: " << r.err;
  EXPECT_EQ(*r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(std::string("failed to connect to ") + c.address + ": " + c.error), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, LanConnect,
    ::testing::Values(LanCase{"Refused", "10.77.0.1:7001", "none", "Connection refused"},
                      LanCase{"NobodyThere", "10.77.0.9:7001", "none", "WebSocket TCP connect timed out"},
                      LanCase{"Silent", "10.77.0.1:7001", "silent", "WebSocket upgrade response timeout"},
                      LanCase{"Garbage", "10.77.0.1:7001", "\x16\x03\x01garbage\r\n\r\n", "WebSocket upgrade"},
                      LanCase{"HttpError", "10.77.0.1:7001", "HTTP/1.1 500 Oops\r\n\r\n",
                              "WebSocket upgrade rejected"}),
    [](const auto& info) { return std::string(info.param.name); });

// Our host on the LAN address: the connect goes through and is remembered.
TEST(LanConnectHost, ConnectsToOurHostOnTheLan) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  CliSession cli({.display = "", .settings = nlohmann::json::object(), .netns = pair.a.name()});
  ASSERT_TRUE(cli.start_host()) << cli.host().describe();
  const std::string address = "10.77.0.1:" + std::to_string(cli.host().port);
  // Saved under its LAN address, with its PIN.
  auto bookmark = cli.host().bookmark();
  bookmark.addr = address;
  wevi_zivara::vault::save_saved_host_bookmarks(cli.data_dir(), {bookmark});
  const auto r = cli.run_in(pair.b.name(), {"connect", address});
  ASSERT_TRUE(r.status.has_value()) << "the command crashed or hung: " << r.err;
  EXPECT_EQ(*r.status, 0) << r.out << r.err;
  EXPECT_EQ(cli.state().default_host_id, cli.host().host_id) << r.out << r.err;
}

}  // namespace
