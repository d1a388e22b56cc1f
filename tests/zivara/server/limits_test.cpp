// The unauthenticated sessions' places, without sockets: which session, if
// any, gives its place to a newcomer, the penalty of its address, and the
// address keys the places are shared by.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zivara/server/limits.hpp"

// A namespace of its own: the unity build joins this file with the permits' test.
namespace pre_auth_places {

namespace srv = wevi_zivara::server;

enum class State { unauthenticated, deciding };

struct Held {
  std::string source;
  std::string address;
  State state;
};

struct PlaceCase {
  const char* name;
  std::vector<Held> held;  // in the order they were taken
  Held newcomer;
  bool taken;
  int gives_way;  // index into `held`, -1 for none
  // Addresses that had to give way before, each as often as it is named.
  std::vector<std::string> gave_way_before{};
};

class PreAuthPlaceShare : public testing::TestWithParam<PlaceCase> {};

TEST_P(PreAuthPlaceShare, NewcomerAndWhoGivesWay) {
  const auto& c = GetParam();
  auto limits = std::make_shared<srv::PreAuthLimits>();
  for (const auto& a : c.gave_way_before) limits->penalize(a);
  std::vector<int> gave_way;
  std::vector<srv::LimitSlot> holders;
  for (std::size_t i = 0; i < c.held.size(); ++i) {
    holders.push_back(limits->take_pre_auth(c.held[i].source, c.held[i].address));
    ASSERT_TRUE(holders.back()) << c.name << ": holder " << i;
    ASSERT_TRUE(holders.back().may_give_way([&gave_way, i] { gave_way.push_back(static_cast<int>(i)); }));
    if (c.held[i].state == State::deciding) holders.back().awaiting_decision(true);
  }
  auto newcomer = limits->take_pre_auth(c.newcomer.source, c.newcomer.address);
  EXPECT_EQ(static_cast<bool>(newcomer), c.taken) << c.name;
  EXPECT_EQ(limits->penalized(c.newcomer.address),
            std::ranges::find(c.gave_way_before, c.newcomer.address) != c.gave_way_before.end())
      << c.name;
  if (c.gives_way < 0) {
    EXPECT_TRUE(gave_way.empty()) << c.name;
  } else {
    ASSERT_EQ(gave_way, std::vector<int>{c.gives_way}) << c.name;
    // Its address waits a while before it may come again.
    EXPECT_TRUE(limits->penalized(c.held[static_cast<std::size_t>(c.gives_way)].address)) << c.name;
    // The one that gave way must end: it holds nothing, and its end frees no second place.
    EXPECT_FALSE(holders[static_cast<std::size_t>(c.gives_way)].held()) << c.name;
    holders[static_cast<std::size_t>(c.gives_way)].reset();
  }
  EXPECT_EQ(limits->pre_auth_in_use(), c.held.size() + (c.taken && c.gives_way < 0 ? 1 : 0)) << c.name;
  for (std::size_t i = 0; i < holders.size(); ++i)
    if (holders[i]) {
      EXPECT_TRUE(holders[i].held()) << c.name << ": holder " << i;
    }
}

std::vector<Held> many(const std::string& address, std::size_t n, State state = State::unauthenticated,
                       const std::string& source = "v4:10.77.0") {
  return std::vector<Held>(n, Held{source, address, state});
}
std::vector<Held> operator+(std::vector<Held> a, const std::vector<Held>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
constexpr std::size_t kFull = srv::kMaxPreAuthPerSource;
const Held kOther{"v4:10.77.0", "10.77.0.2", State::unauthenticated};

INSTANTIATE_TEST_SUITE_P(
    Cases, PreAuthPlaceShare,
    testing::Values(
        PlaceCase{"room_left", many("10.77.0.3", kFull - 1), kOther, true, -1},
        PlaceCase{"one_address_may_fill_its_network",
                  many("10.77.0.3", kFull - 1),
                  {"v4:10.77.0", "10.77.0.3", State::unauthenticated},
                  true,
                  -1},
        PlaceCase{"a_full_address_does_not_push_itself_out",
                  many("10.77.0.3", kFull),
                  {"v4:10.77.0", "10.77.0.3", State::unauthenticated},
                  false,
                  -1},
        PlaceCase{"a_flood_gives_its_oldest_up_to_a_neighbour", many("10.77.0.3", kFull), kOther, true, 0},
        PlaceCase{"another_network_has_room_of_its_own",
                  many("10.77.0.3", kFull),
                  {"v4:10.88.0", "10.88.0.2", State::unauthenticated},
                  true,
                  -1},
        // Beginning or finishing the key exchange earns nothing.
        PlaceCase{"a_decision_of_the_hosts_person_is_waited_for", many("10.77.0.3", kFull, State::deciding), kOther,
                  false, -1},
        PlaceCase{"one_waiting_for_a_decision_is_passed_over",
                  many("10.77.0.3", kFull - 1, State::deciding) + many("10.77.0.4", 1), kOther, true,
                  static_cast<int>(kFull) - 1},
        PlaceCase{"one_each_gives_way_to_a_new_address",
                  many("10.77.0.10", 1) + many("10.77.0.11", 1) + many("10.77.0.12", 1) + many("10.77.0.13", 1) +
                      many("10.77.0.14", 1) + many("10.77.0.15", 1) + many("10.77.0.16", 1) + many("10.77.0.17", 1),
                  kOther, true, 0},
        PlaceCase{"an_equal_share_is_kept",
                  many("10.77.0.2", 2) + many("10.77.0.3", 2) + many("10.77.0.4", 2) + many("10.77.0.5", 2), kOther,
                  false, -1},
        PlaceCase{"the_address_holding_most_gives_way",
                  many("10.77.0.2", 1) + many("10.77.0.3", 3) + many("10.77.0.4", 2) + many("10.77.0.5", 2), kOther,
                  true, 1},
        // A slow controller among a flood's renewed connections is the oldest: of equal
        // shares, the address that gave way before goes, the one that did so most lately first.
        PlaceCase{"of_equal_shares_one_that_gave_way_before_goes",
                  many("10.77.0.10", 1) + many("10.77.0.11", 1) + many("10.77.0.12", 1) + many("10.77.0.13", 1) +
                      many("10.77.0.14", 1) + many("10.77.0.15", 1) + many("10.77.0.16", 1) + many("10.77.0.17", 1),
                  kOther,
                  true,
                  2,
                  {"10.77.0.14", "10.77.0.12", "10.77.0.12"}},
        PlaceCase{"a_share_larger_than_others_goes_whatever_gave_way_before",
                  many("10.77.0.3", 2) + many("10.77.0.4", 1) + many("10.77.0.5", 1) + many("10.77.0.6", 1) +
                      many("10.77.0.7", 1) + many("10.77.0.8", 1) + many("10.77.0.9", 1),
                  kOther,
                  true,
                  0,
                  {"10.77.0.4"}}),
    [](const auto& info) { return std::string(info.param.name); });

// When the host's 256 places are taken, the flood among all networks gives way.
TEST(PreAuthPlaces, AFullHostMakesRoomAmongEveryNetwork) {
  auto limits = std::make_shared<srv::PreAuthLimits>();
  std::vector<srv::LimitSlot> held;
  int gave_way = 0;
  for (std::size_t i = 0; i < srv::kMaxPreAuthTotal; ++i) {
    // 32 networks of 8 addresses, one place each; the last network's first address holds all of its 8.
    const std::size_t net = i / kFull;
    const std::string address = net + 1 == srv::kMaxPreAuthTotal / kFull
                                    ? "10.31.0.99"
                                    : "10." + std::to_string(net) + ".0." + std::to_string(i % kFull);
    held.push_back(limits->take_pre_auth("v4:10." + std::to_string(net) + ".0", address));
    ASSERT_TRUE(held.back()) << i;
    held.back().may_give_way([&gave_way] { ++gave_way; });
  }
  EXPECT_TRUE(limits->take_pre_auth("v4:192.168.5", "192.168.5.9"));
  EXPECT_EQ(gave_way, 1);
  // Every network holds 8: the first one's oldest goes.
  EXPECT_FALSE(held.front().held());
  EXPECT_TRUE(held.back().held());
}

TEST(PreAuthPlaces, AGivenUpPlaceIsCountedOnce) {
  auto limits = std::make_shared<srv::PreAuthLimits>();
  std::vector<srv::LimitSlot> flood;
  for (std::size_t i = 0; i < kFull; ++i) {
    flood.push_back(limits->take_pre_auth("v4:10.77.0", "10.77.0.3"));
    flood.back().may_give_way([] {});
  }
  auto neighbour = limits->take_pre_auth("v4:10.77.0", "10.77.0.2");
  ASSERT_TRUE(neighbour);
  flood.clear();
  EXPECT_EQ(limits->pre_auth_in_use(), 1u);
  neighbour.reset();
  EXPECT_EQ(limits->pre_auth_in_use(), 0u);
}

TEST(PreAuthPlaces, AddressKeysCountIpv6By64) {
  const auto key = [](const char* a) { return srv::admission_address_key(asio::ip::make_address(a)); };
  EXPECT_EQ(key("10.77.0.2"), "10.77.0.2");
  EXPECT_EQ(key("::ffff:10.77.0.2"), "10.77.0.2");
  EXPECT_NE(key("10.77.0.2"), key("10.77.0.3"));
  EXPECT_EQ(key("fd77:0:0:1::2"), key("fd77:0:0:1:ffff:1:2:3"));
  EXPECT_NE(key("fd77:0:0:1::2"), key("fd77:0:0:2::2"));
  EXPECT_NE(key("::1"), key("fd77:0:0:1::2"));
}

}  // namespace pre_auth_places
