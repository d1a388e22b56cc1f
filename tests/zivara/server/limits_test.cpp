// The unauthenticated sessions' places, without sockets: which silent
// session, if any, gives its place to a newcomer, and that one that has
// spoken never does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zivara/server/limits.hpp"

// A namespace of its own: the unity build joins this file with the permits' test.
namespace pre_auth_places {

namespace srv = wevi_zivara::server;

struct Held {
  std::string source;
  std::string address;
  bool silent;
};

struct PlaceCase {
  const char* name;
  std::vector<Held> held;  // in the order they were taken
  Held newcomer;
  bool taken;
  int gives_way;  // index into `held`, -1 for none
};

class PreAuthPlaceShare : public testing::TestWithParam<PlaceCase> {};

TEST_P(PreAuthPlaceShare, NewcomerAndWhoGivesWay) {
  const auto& c = GetParam();
  auto limits = std::make_shared<srv::PreAuthLimits>();
  std::vector<int> gave_way;
  std::vector<srv::LimitSlot> holders;
  for (std::size_t i = 0; i < c.held.size(); ++i) {
    holders.push_back(limits->take_pre_auth(c.held[i].source, c.held[i].address));
    ASSERT_TRUE(holders.back()) << c.name << ": holder " << i;
    if (c.held[i].silent) {
      ASSERT_TRUE(holders.back().give_way_while_silent([&gave_way, i] { gave_way.push_back(static_cast<int>(i)); }));
    }
  }
  auto newcomer = limits->take_pre_auth(c.newcomer.source, c.newcomer.address);
  EXPECT_EQ(static_cast<bool>(newcomer), c.taken) << c.name;
  if (c.gives_way < 0) {
    EXPECT_TRUE(gave_way.empty()) << c.name;
  } else {
    ASSERT_EQ(gave_way, std::vector<int>{c.gives_way}) << c.name;
    // The one that gave way must end: it holds nothing, and its end frees no second place.
    EXPECT_FALSE(holders[static_cast<std::size_t>(c.gives_way)].spoke()) << c.name;
    holders[static_cast<std::size_t>(c.gives_way)].reset();
  }
  EXPECT_EQ(limits->pre_auth_in_use(), c.held.size() + (c.taken && c.gives_way < 0 ? 1 : 0)) << c.name;
  for (std::size_t i = 0; i < holders.size(); ++i)
    if (holders[i]) {
      EXPECT_TRUE(holders[i].spoke()) << c.name << ": holder " << i;
    }
}

std::vector<Held> many(const std::string& address, std::size_t n, bool silent = true,
                       const std::string& source = "v4:10.77.0") {
  return std::vector<Held>(n, Held{source, address, silent});
}
std::vector<Held> operator+(std::vector<Held> a, const std::vector<Held>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
constexpr std::size_t kFull = srv::kMaxPreAuthPerSource;
const Held kOther{"v4:10.77.0", "10.77.0.2", true};

INSTANTIATE_TEST_SUITE_P(
    Cases, PreAuthPlaceShare,
    testing::Values(PlaceCase{"room_left", many("10.77.0.3", kFull - 1), kOther, true, -1},
                    PlaceCase{"one_address_may_fill_its_network",
                              many("10.77.0.3", kFull - 1),
                              {"v4:10.77.0", "10.77.0.3", true},
                              true,
                              -1},
                    PlaceCase{"a_full_address_does_not_push_itself_out",
                              many("10.77.0.3", kFull),
                              {"v4:10.77.0", "10.77.0.3", true},
                              false,
                              -1},
                    PlaceCase{"a_flood_gives_its_newest_up_to_a_neighbour", many("10.77.0.3", kFull), kOther, true,
                              static_cast<int>(kFull) - 1},
                    PlaceCase{"another_network_has_room_of_its_own",
                              many("10.77.0.3", kFull),
                              {"v4:10.88.0", "10.88.0.2", true},
                              true,
                              -1},
                    PlaceCase{"sessions_that_spoke_keep_theirs", many("10.77.0.3", kFull, false), kOther, false, -1},
                    PlaceCase{"only_silent_ones_give_way", many("10.77.0.3", 2) + many("10.77.0.3", kFull - 2, false),
                              kOther, true, 1},
                    PlaceCase{"one_each_is_every_share",
                              many("10.77.0.10", 1) + many("10.77.0.11", 1) + many("10.77.0.12", 1) +
                                  many("10.77.0.13", 1) + many("10.77.0.14", 1) + many("10.77.0.15", 1) +
                                  many("10.77.0.16", 1) + many("10.77.0.17", 1),
                              kOther, false, -1},
                    PlaceCase{"two_more_than_the_newcomer_is_enough",
                              many("10.77.0.2", 1) + many("10.77.0.3", 3) + many("10.77.0.4", 2) + many("10.77.0.5", 2),
                              kOther, true, 3}),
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
    held.back().give_way_while_silent([&gave_way] { ++gave_way; });
  }
  EXPECT_TRUE(limits->take_pre_auth("v4:192.168.5", "192.168.5.9"));
  EXPECT_EQ(gave_way, 1);
  EXPECT_FALSE(held.back().spoke()) << "the newest of the address holding most";
}

TEST(PreAuthPlaces, AGivenUpPlaceIsCountedOnce) {
  auto limits = std::make_shared<srv::PreAuthLimits>();
  std::vector<srv::LimitSlot> flood;
  for (std::size_t i = 0; i < kFull; ++i) {
    flood.push_back(limits->take_pre_auth("v4:10.77.0", "10.77.0.3"));
    flood.back().give_way_while_silent([] {});
  }
  auto neighbour = limits->take_pre_auth("v4:10.77.0", "10.77.0.2");
  ASSERT_TRUE(neighbour);
  flood.clear();
  EXPECT_EQ(limits->pre_auth_in_use(), 1u);
  neighbour.reset();
  EXPECT_EQ(limits->pre_auth_in_use(), 0u);
}

}  // namespace pre_auth_places
