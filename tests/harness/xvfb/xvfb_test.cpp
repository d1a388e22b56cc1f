// The tests' private X servers: each on a number nobody else holds, also when the servers run
// in network namespaces of their own (where each has its own abstract socket, and only the
// socket file in /tmp/.X11-unix and the lock file tell one namespace of the other's server),
// its clients reaching it alone, and a server that another program pushed aside reported so.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/wait_until.hpp"
#include "support/xvfb.hpp"

namespace {

using wevi_test::Xvfb;
namespace netns = wevi_test::netns;

int number_of(const Xvfb& x) { return std::stoi(x.display().substr(1)); }
std::string socket_file(const Xvfb& x) { return "/tmp/.X11-unix/X" + x.display().substr(1); }

// A server started from a thread inside `ns`, as a test running in that namespace starts it.
std::unique_ptr<Xvfb> start_in(const netns::Namespace& ns) {
  return netns::in_netns(ns.name(), [] { return Xvfb::start("640x480x24"); });
}

TEST(TestXvfb, ServersInNamespacesOfTheirOwnGetNumbersAndSocketFilesOfTheirOwn) {
  WEVI_REQUIRE_NETNS();
  netns::Namespace a("xa"), b("xb");
  ASSERT_TRUE(a.ok() && b.ok());
  auto here = Xvfb::start("640x480x24");
  auto in_a = start_in(a);
  auto in_b = start_in(b);
  ASSERT_TRUE(here && in_a && in_b) << Xvfb::why();
  EXPECT_NE(number_of(*here), number_of(*in_a));
  EXPECT_NE(number_of(*here), number_of(*in_b));
  EXPECT_NE(number_of(*in_a), number_of(*in_b));
  for (const Xvfb* x : {here.get(), in_a.get(), in_b.get()}) {
    // A client of any namespace reaches the server through its socket file: it must be this one.
    EXPECT_EQ(wevi_test::xvfb_detail::socket_owner(socket_file(*x)), x->pid()) << x->display();
    EXPECT_EQ(x->trouble(), "") << x->display();
  }
  // Each server holds X's lock file of its number, so that no other X server takes it.
  for (const Xvfb* x : {here.get(), in_a.get(), in_b.get()}) {
    struct stat lock{};
    EXPECT_EQ(::stat(("/tmp/.X" + x->display().substr(1) + "-lock").c_str(), &lock), 0) << x->display();
  }
}

TEST(TestXvfb, AKilledServersNumberStaysItsOwnUntilItStartsAgainAndIsFreedAtTheEnd) {
  auto x = Xvfb::start("640x480x24");
  ASSERT_TRUE(x) << Xvfb::why();
  const std::string display = x->display();
  const std::string lock = "/tmp/.X" + display.substr(1) + "-lock";
  x->kill();
  EXPECT_NE(x->trouble(), "");
  auto other = Xvfb::start("640x480x24");
  ASSERT_TRUE(other) << Xvfb::why();
  EXPECT_NE(other->display(), display);
  ASSERT_TRUE(x->restart()) << Xvfb::why();
  EXPECT_EQ(x->display(), display);
  EXPECT_EQ(x->trouble(), "");
  const std::string socket = socket_file(*x);
  x.reset();
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(TestXvfb, AServerPushedAsideByOneThatTookItsNumberWithoutALockIsReported) {
  WEVI_REQUIRE_NETNS();
  auto x = Xvfb::start("640x480x24");
  ASSERT_TRUE(x) << Xvfb::why();
  // Another program's server on the same number in a namespace of its own, started the way
  // that writes no lock file: it replaces the socket file.
  netns::Namespace elsewhere("xo");
  ASSERT_TRUE(elsewhere.ok());
  wevi_test::Peer intruder({"Xvfb", x->display(), "-displayfd", "1", "-nolisten", "tcp"}, elsewhere.name());
  ASSERT_TRUE(intruder.started());
  ASSERT_TRUE(wevi_test::wait_until([&] {
    const auto owner = wevi_test::xvfb_detail::socket_owner(socket_file(*x));
    return owner && *owner != x->pid();
  }));
  EXPECT_NE(x->trouble().find("not by the test's Xvfb"), std::string::npos) << x->trouble();
}

}  // namespace
