// The upgrade permits' share rule, without sockets: which connection, if any,
// gives way to a newcomer, among networks and then addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "zivara/server/permits.hpp"

namespace {

using wevi_zivara::server::UpgradePermits;

enum class State { gives_way, never_gives_way };

struct Held {
  std::string address;
  State state = State::gives_way;
  std::string network = "net";
};

struct ShareCase {
  const char* name;
  std::vector<Held> held;  // in the order they were taken
  Held newcomer;
  bool taken;
  int gives_way;  // index into `held`, -1 for none
  // When addresses last had to give way: the later in this list, the later.
  std::vector<std::string> gave_way_before{};
};

class UpgradePermitShare : public testing::TestWithParam<ShareCase> {};

TEST_P(UpgradePermitShare, NewcomerAndWhoGivesWay) {
  const auto& c = GetParam();
  auto permits = std::make_shared<UpgradePermits>(8, [&c](std::string_view address) {
    const auto it = std::ranges::find(c.gave_way_before, address);
    return std::chrono::steady_clock::time_point{} +
           std::chrono::seconds(it == c.gave_way_before.end() ? 0 : 1 + (it - c.gave_way_before.begin()));
  });
  std::vector<int> gave_way;
  std::vector<std::unique_ptr<UpgradePermits::Permit>> holders;
  for (std::size_t i = 0; i < c.held.size(); ++i) {
    std::function<void()> give_way;
    if (c.held[i].state != State::never_gives_way)
      give_way = [&gave_way, i] { gave_way.push_back(static_cast<int>(i)); };
    holders.push_back(permits->take(c.held[i].network, c.held[i].address, std::move(give_way)));
    ASSERT_TRUE(holders.back()) << c.name << ": holder " << i;
  }
  auto newcomer = permits->take(c.newcomer.network, c.newcomer.address, [] {});
  EXPECT_EQ(newcomer != nullptr, c.taken) << c.name;
  if (c.gives_way < 0) {
    EXPECT_TRUE(gave_way.empty()) << c.name;
  } else {
    ASSERT_EQ(gave_way, std::vector<int>{c.gives_way}) << c.name;
    // The one that gave way must end: it holds nothing now, and its going frees no second place.
    EXPECT_FALSE(holders[static_cast<std::size_t>(c.gives_way)]->held()) << c.name;
    holders[static_cast<std::size_t>(c.gives_way)].reset();
  }
  EXPECT_EQ(permits->in_use(), std::min<std::size_t>(8, c.held.size() + (c.taken ? 1 : 0))) << c.name;
  // Every other holder still has its permit.
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (holders[i]) {
      EXPECT_TRUE(holders[i]->held()) << c.name << ": holder " << i;
    }
  }
}

std::vector<Held> many(const std::string& address, int n, State state = State::gives_way,
                       const std::string& network = "net") {
  return std::vector<Held>(static_cast<std::size_t>(n), Held{address, state, network});
}
std::vector<Held> operator+(std::vector<Held> a, const std::vector<Held>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<Held> one_each(int n, State state = State::gives_way, const std::string& network = "net") {
  std::vector<Held> out;
  for (int i = 0; i < n; ++i) out.push_back(Held{network + "-" + std::to_string(i), state, network});
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradePermitShare,
    testing::Values(ShareCase{"room_left", many("a", 7), {"b"}, true, -1},
                    ShareCase{"one_address_may_fill_all", many("a", 7), {"a"}, true, -1},
                    ShareCase{"a_full_address_does_not_push_itself_out", many("a", 8), {"a"}, false, -1},
                    ShareCase{"a_flood_gives_its_oldest_up", many("a", 8), {"b"}, true, 0},
                    ShareCase{"a_flood_cannot_win_its_place_back", many("a", 7) + many("b", 1), {"a"}, false, -1},
                    ShareCase{"equal_shares_give_way_to_a_new_address", many("a", 4) + many("b", 4), {"c"}, true, 0},
                    ShareCase{"one_each_gives_way_to_a_new_address", one_each(8), {"new"}, true, 0},
                    ShareCase{"an_address_holding_as_many_as_the_others_keeps_its_share",
                              many("a", 2) + many("b", 2) + many("c", 2) + many("d", 2),
                              {"d"},
                              false,
                              -1},
                    ShareCase{"the_address_holding_most_gives_way",
                              many("b", 1) + many("c", 1) + many("a", 2) + many("d", 1) + many("e", 1) + many("f", 1) +
                                  many("g", 1),
                              {"b"},
                              true,
                              2},
                    ShareCase{"streams_never_give_way", many("a", 8, State::never_gives_way), {"b"}, false, -1},
                    ShareCase{"a_flooding_network_gives_way_to_another_network",
                              one_each(8, State::gives_way, "v6:fd77:0:0"),
                              {"10.77.0.2", State::gives_way, "v4:10.77.0"},
                              true,
                              0},
                    ShareCase{"a_network_holding_more_than_the_newcomers_gives_way",
                              one_each(3, State::gives_way, "v6:fd77:0:0") +
                                  many("10.77.0.3", 5, State::gives_way, "v4:10.77.0"),
                              {"fd77:0:0:9::/64", State::gives_way, "v6:fd77:0:0"},
                              true,
                              3},
                    ShareCase{"of_equal_shares_the_one_that_gave_way_most_lately_goes",
                              one_each(8),
                              {"new"},
                              true,
                              5,
                              {"net-2", "net-5"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpgradePermits, AGivenBackPermitIsFreeForAnyAddress) {
  auto permits = std::make_shared<UpgradePermits>(2);
  auto a = permits->take("net", "a", [] {});
  auto b = permits->take("net", "a", {});
  EXPECT_FALSE(permits->take("net", "a", [] {}));
  a.reset();
  EXPECT_EQ(permits->in_use(), 1u);
  EXPECT_TRUE(permits->take("net", "a", [] {}));
}

}  // namespace
