// The addresses a host announces: their sources in order, each text once
// (the seed list as given).
#include "zivara/cloud/agent/signal_addrs.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "agent_fixture.hpp"

namespace wevi_test {
namespace {

using wevi_zivara::cloud::HostSignalAddrs;

HostSignalAddrs collect(const FixedAddrSources& f, std::vector<std::string> seed, std::uint16_t port = 47001) {
  asio::io_context io;
  HostSignalAddrs out;
  const auto sources = f.sources();
  asio::co_spawn(io,
                 wevi_zivara::cloud::collect_host_signal_addrs("http://127.0.0.1:1", std::move(seed), port, sources),
                 [&](std::exception_ptr, HostSignalAddrs r) { out = std::move(r); });
  io.run();
  return out;
}

struct AddrCase {
  const char* name;
  FixedAddrSources sources;
  std::vector<std::string> seed;
  std::vector<std::string> lan;
  std::vector<std::string> wan;
};

TEST(HostSignalAddrs, SourcesInOrderEachTextOnce) {
  FixedAddrSources all;
  all.lan = {"192.168.1.5:47001", "[fd00::5]:47001"};
  all.portmap = {"203.0.113.9:47001", "198.51.100.1:47001"};
  all.mux = {"udp://203.0.113.9:40000"};
  all.stun = asio::ip::make_address("203.0.113.9");
  all.whoami = "203.0.113.10";

  FixedAddrSources v6_whoami;
  v6_whoami.lan = {};
  v6_whoami.whoami = "2001:db8::7";
  FixedAddrSources name_whoami;
  name_whoami.lan = {};
  name_whoami.whoami = "edge.example";
  FixedAddrSources nothing;
  nothing.lan = {};

  const AddrCase cases[] = {
      {"every source",
       all,
       {"198.51.100.1:47001", "198.51.100.1:47001"},
       all.lan,
       // The seed keeps its duplicate; the mapping's copy of it is not added; STUN's
       // address takes the listener's port; the multiplexer's "udp://" text differs.
       {"198.51.100.1:47001", "198.51.100.1:47001", "[fd00::5]:47001", "203.0.113.9:47001", "udp://203.0.113.9:40000",
        "203.0.113.10:47001"}},
      {"bare IPv6 whoami", v6_whoami, {}, {}, {"[2001:db8::7]:47001"}},
      {"whoami that is no address", name_whoami, {}, {}, {"edge.example:47001"}},
      {"no source answers", nothing, {"a:1"}, {}, {"a:1"}},
  };
  for (const auto& c : cases) {
    auto r = collect(c.sources, c.seed);
    EXPECT_EQ(r.lan_addrs, c.lan) << c.name;
    EXPECT_EQ(r.wan_addrs, c.wan) << c.name;
  }
}

TEST(HostSignalAddrs, StunKeepsOnlyTheAddressWithTheListenersPort) {
  FixedAddrSources f;
  f.lan = {};
  f.stun = asio::ip::make_address("2001:db8::9");
  EXPECT_EQ(collect(f, {}, 5000).wan_addrs, std::vector<std::string>{"[2001:db8::9]:5000"});
}

}  // namespace
}  // namespace wevi_test
