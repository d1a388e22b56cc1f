// A LAN machine that floods our host's port with connections that stay
// silent, after their WebSocket upgrade or from the start, never keeps a
// controller at another address of that LAN out, nor do a few machines that
// keep sessions after the key exchange and open them again as the host ends
// them:
// `zivara connect` from there still connects within its normal time (a
// baseline connect of the same test, without the flood, with a generous
// factor).
//
//   namespace b: the command line at 10.77.0.2, the flood at 10.77.0.3
//        --veth--  namespace a: our host at 10.77.0.1
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli_session.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/ports.hpp"
#include "support/pre_auth_flood.hpp"
#include "zivara/server/limits.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wevi_test::CliSession;
namespace netns = wevi_test::netns;

// A connection from `from` to `to`:`port` that sends a WebSocket upgrade and,
// once the 101 is there, nothing more; -1 when the host did not upgrade it.
int silent_upgrade(const char* from, const char* to, std::uint16_t port) {
  const int fd = wevi_test::dial_tcp(port, to, from);
  if (fd < 0) return -1;
  const std::string request = "GET / HTTP/1.1\r\nHost: " + std::string(to) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string head;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Byte by byte, each read within the dial's limit: nothing after the head is taken.
    char c = 0;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  }
  if (head.starts_with("HTTP/1.1 101")) return fd;
  ::close(fd);
  return -1;
}

// The flood's connections, one after the other (as many as the host upgrades);
// closed when it goes.
struct Flood {
  std::vector<int> held;
  int attempts = 0;
  ~Flood() {
    for (int fd : held) ::close(fd);
  }
};

struct FloodCase {
  const char* name;
  int connections;
  // Silent after the 101, or from the start (never a byte sent).
  bool upgrade;
  // Instead: this many addresses (10.77.0.3 on) each keeping `connections`
  // in a stage of support/pre_auth_flood.hpp, renewed as they close.
  int addresses = 0;
  const char* mode = "";
};

class LanFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(LanFlood, SilentConnectionsFromOneAddressNeverDelayAnother) {
  WEVI_REQUIRE_NETNS();
  const auto c = GetParam();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  // The flood comes from other machines of the same LAN (more addresses of b;
  // the command line keeps the first).
  std::vector<std::string> flood_addresses;
  for (int i = 0; i < std::max(c.addresses, 1); ++i) {
    flood_addresses.push_back("10.77.0." + std::to_string(3 + i));
    ASSERT_TRUE(pair.b.ip("addr add " + flood_addresses.back() + "/24 dev " + pair.veth_b));
  }
  CliSession cli({.display = "", .settings = nlohmann::json::object(), .netns = pair.a.name()});
  ASSERT_TRUE(cli.start_host()) << cli.host().describe();
  const auto port = cli.host().port;
  const std::string address = "10.77.0.1:" + std::to_string(port);
  auto bookmark = cli.host().bookmark();
  bookmark.addr = address;
  wevi_zivara::vault::save_saved_host_bookmarks(cli.data_dir(), {bookmark});
  const auto connect = [&] {
    const auto began = Clock::now();
    const auto r = cli.run_in(pair.b.name(), {"connect", address});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return Clock::now() - began;
  };

  const auto baseline = connect();
  std::optional<wevi_test::Peer> renewed;
  if (c.addresses > 0) {
    renewed.emplace(wevi_test::pre_auth_flood_argv("10.77.0.1", port, c.mode, c.connections, flood_addresses),
                    pair.b.name());
    ASSERT_TRUE(renewed->wait_line("holding ")) << renewed->describe();
  }
  Flood flood;
  if (c.addresses == 0)
    netns::in_netns(pair.b.name(), [&] {
      for (; flood.attempts < c.connections; ++flood.attempts) {
        const int fd = c.upgrade ? silent_upgrade("10.77.0.3", "10.77.0.1", port)
                                 : wevi_test::dial_tcp(port, "10.77.0.1", "10.77.0.3");
        if (fd >= 0) flood.held.push_back(fd);
      }
    });
  // Upgraded, the flood holds at least the unauthenticated sessions one network may have.
  if (c.upgrade && c.addresses == 0) {
    ASSERT_GE(flood.held.size(), wevi_zivara::server::kMaxPreAuthPerSource) << "of " << flood.attempts;
  }
  const auto flooded = connect();
  const auto limit = baseline * 4 + 2s;
  EXPECT_LT(flooded, limit) << "baseline " << std::chrono::duration_cast<std::chrono::milliseconds>(baseline).count()
                            << " ms, with " << flood.held.size() << " silent connections "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(flooded).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Floods, LanFlood,
                         ::testing::Values(FloodCase{"EightUpgrades", 8, true}, FloodCase{"SixteenUpgrades", 16, true},
                                           FloodCase{"SixtyFourUpgrades", 64, true},
                                           FloodCase{"EightBeforeTheUpgrade", 8, false},
                                           FloodCase{"SixtyFourBeforeTheUpgrade", 64, false},
                                           FloodCase{"OneAddressAfterTheKeyExchange", 8, true, 1, "kex"},
                                           FloodCase{"NineAddressesAfterTheKeyExchange", 2, true, 9, "kex"},
                                           FloodCase{"NineAddressesDribbling", 2, false, 9, "dribble"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
