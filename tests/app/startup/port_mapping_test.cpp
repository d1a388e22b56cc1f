// The real program hosting in a LAN behind a home router (miniupnpd,
// support/miniupnpd_router.hpp): its resumed hosting has the router map its
// listener's port when the network profile in its data directory turns
// `enable_upnp_portmap` on, and leaves the router alone with the built-in
// default. The router's own record of its mappings says which it did.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/hosting/hosting.hpp"
#include "app/startup/program_rig.hpp"
#include "support/miniupnpd_router.hpp"

namespace {

using frame_test::ProgramRig;
using wevi_zivara_app_lib::commands::kHostListenPort;
using namespace std::chrono_literals;

// With the switch off the program sends the router nothing, so only a quiet
// spell can show that no mapping comes; with it on the mapping comes within
// a second or two of the listener.
constexpr auto kQuietSpell = 5s;

struct PortMapCase {
  const char* name;
  std::optional<std::string> profile;  // "dynamic_net_profile.json"; none: the built-in default
  bool mapped;
};
void PrintTo(const PortMapCase& c, std::ostream* os) { *os << c.name; }

// The router's mappings as "PROTO:external port:internal address:internal
// port" (its lease lines without expiry and description), sorted.
std::vector<std::string> mappings(const wevi_test::MiniupnpdRouter& router) {
  std::vector<std::string> out;
  for (const auto& lease : router.leases()) {
    std::size_t at = 0;
    for (int colon = 0; colon < 4 && at != std::string::npos; ++colon) at = lease.find(':', colon == 0 ? 0 : at + 1);
    out.push_back(lease.substr(0, at));
  }
  std::ranges::sort(out);
  return out;
}

class ProgramPortMapping : public testing::TestWithParam<PortMapCase> {};

TEST_P(ProgramPortMapping, TheRouterMapsTheListenerPortOnlyWhileTheProfileSwitchIsOn) {
  for (const auto& why : {ProgramRig::unavailable(), wevi_test::MiniupnpdRouter::unavailable()})
    if (!why.empty()) GTEST_SKIP() << why;
  const PortMapCase& c = GetParam();
  wevi_test::MiniupnpdRouter router;
  ASSERT_TRUE(router.failure.empty()) << router.failure;
  ProgramRig rig(router.lan);
  ASSERT_TRUE(rig.ok()) << rig.trouble();
  rig.remember_hosting("482913");
  if (c.profile) wevi_test::write_file(rig.data() / "dynamic_net_profile.json", *c.profile);

  auto app = rig.start(WEVI_REMOTE_PATH);
  ASSERT_TRUE(app->wait_listening(wevi_test::Proto::Tcp, "0.0.0.0", kHostListenPort)) << app->describe() << rig.log();
  std::vector<std::string> want;
  if (c.mapped)
    for (const char* proto : {"TCP", "UDP"})
      want.push_back(fmt::format("{0}:{1}:10.88.0.2:{1}", proto, kHostListenPort));
  wevi_test::wait_until([&] { return mappings(router).size() >= 2; }, c.mapped ? wevi_test::kReadyLimit : kQuietSpell);
  EXPECT_EQ(mappings(router), want) << router.miniupnpd->describe();
  EXPECT_TRUE(app->running()) << app->describe();
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProgramPortMapping,
                         testing::Values(PortMapCase{"SwitchOnInTheProfileFile", R"({"enable_upnp_portmap": true})",
                                                     true},
                                         PortMapCase{"BuiltInDefault", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
