// What the tests of the hole-punch step and its address exchange share: the test cloud with
// a cloud client that takes no proxy, a preflight of the test's own (UDP allowed, STUN servers
// of the test), the test's own cooldown and punched-socket list, and an interface list of
// the test's choosing.
#pragma once

#include <string>
#include <vector>

#include "zivara/cloud/connect/punch_env.hpp"
#include "zivara/cloud_agent/agent_cloud_support.hpp"

namespace wevi_test {

// One up IPv4 interface "eth0" holding `ip` in a /24.
inline wevi_zivara::ifaces::InterfaceSource one_lan_address(std::array<std::uint8_t, 4> ip) {
  wevi_zivara::ifaces::InterfaceSource os;
  os.read_list = [ip] {
    wevi_zivara::ifaces::IfAddrRecord r;
    r.name = "eth0";
    r.up = true;
    r.family = wevi_zivara::ifaces::IfAddrRecord::Family::ipv4;
    r.ipv4 = ip;
    r.netmask = wevi_zivara::ifaces::Ipv4Bytes{255, 255, 255, 0};
    return std::optional<std::vector<wevi_zivara::ifaces::IfAddrRecord>>(std::vector{r});
  };
  os.index_of = [](const std::string&) { return std::optional<std::uint32_t>(); };
  os.query_named = [](std::span<const std::string_view>) {
    return std::optional<std::vector<wevi_zivara::ifaces::NamedIface>>();
  };
  os.route_source = [](const wevi_zivara::ifaces::IpBytes&, std::uint16_t) {
    return std::optional<wevi_zivara::ifaces::IpBytes>();
  };
  return os;
}

// The profile a punch test runs under, read at every use (UDP always passes its self-test).
struct PunchProfile {
  bool stun = true;
  std::vector<std::string> stun_servers;
};

inline wevi_zivara::preflight::PreflightEnv punch_preflight_env(const wevi_zivara::rt::Clock& clock,
                                                                const PunchProfile* profile) {
  wevi_zivara::preflight::PreflightEnv env;
  env.clock = &clock;
  env.profile = [profile] {
    wevi_proto::policy::DynamicNetworkProfile p;
    p.enable_stun_discovery = profile->stun;
    p.stun_servers = profile->stun_servers;
    return p;
  };
  env.self_test = [] {
    wevi_zivara::preflight::UdpPreflightReport r;
    r.status = wevi_zivara::preflight::UdpPreflightStatus::Ok;
    return r;
  };
  env.resolve = wevi_zivara::preflight::system_stun_resolve();
  return env;
}

class PunchCloudTest : public ::testing::Test {
 protected:
  PunchCloudTest() { unset_proxies(proxies_); }
  void SetUp() override { ASSERT_TRUE(cloud.started()) << "the cloud fixture did not start"; }

  wevi_zivara::cloud::CloudClient client(const std::string& base) const {
    return wevi_zivara::cloud::CloudClient(base, http_, http_);
  }
  wevi_zivara::cloud::CloudClient client() const { return client(cloud.base_url()); }

  wevi_zivara::cloud::PunchEnv punch_env() {
    wevi_zivara::cloud::PunchEnv e;
    e.clock = &clock;
    e.preflight = &preflight;
    e.cooldown = &cooldown;
    e.punched = &punched;
    e.os = lan;
    e.cloud_seen_address = [this](const wevi_zivara::cloud::CloudClient&) { return cloud_seen; };
    return e;
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return run_on(runtime, std::move(op));
  }

  ScopedEnv proxies_;
  CloudFixture cloud;
  wevi_zivara::cloud::HttpClient http_ = no_proxy_http_client();
  wevi_zivara::rt::ManualClock clock;
  PunchProfile profile;
  wevi_zivara::preflight::Preflight preflight{punch_preflight_env(clock, &profile)};
  wevi_zivara::cloud::PunchHoleCooldown cooldown;
  wevi_zivara::ifaces::InterfaceSource lan = one_lan_address({192, 168, 7, 20});
  std::optional<std::string> cloud_seen;  // the address the cloud is taken to have seen
  std::string token = random_token();
  wevi_zivara::rt::Runtime runtime{2};
  // Its sockets were opened on the runtime's context: they end before it.
  wevi_zivara::udp_stream::PunchedSocketList punched{clock};
};

}  // namespace wevi_test
