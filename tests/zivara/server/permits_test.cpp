// The upgrade permits' share rule, without sockets: which connection, if any,
// gives way to a newcomer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zivara/server/permits.hpp"

namespace {

using wevi_zivara::server::UpgradePermits;

struct Held {
  std::string source;
  bool silent;
};

struct ShareCase {
  const char* name;
  std::vector<Held> held;  // in the order they were taken
  std::string newcomer;
  bool taken;
  int gives_way;  // index into `held`, -1 for none
};

class UpgradePermitShare : public testing::TestWithParam<ShareCase> {};

TEST_P(UpgradePermitShare, NewcomerAndWhoGivesWay) {
  const auto& c = GetParam();
  auto permits = std::make_shared<UpgradePermits>(8);
  std::vector<int> gave_way;
  std::vector<std::unique_ptr<UpgradePermits::Permit>> holders;
  for (std::size_t i = 0; i < c.held.size(); ++i) {
    std::function<void()> give_way;
    if (c.held[i].silent) give_way = [&gave_way, i] { gave_way.push_back(static_cast<int>(i)); };
    holders.push_back(permits->take(c.held[i].source, std::move(give_way)));
    ASSERT_TRUE(holders.back()) << c.name << ": holder " << i;
  }
  auto newcomer = permits->take(c.newcomer, [] {});
  EXPECT_EQ(newcomer != nullptr, c.taken) << c.name;
  if (c.gives_way < 0) {
    EXPECT_TRUE(gave_way.empty()) << c.name;
  } else {
    ASSERT_EQ(gave_way, std::vector<int>{c.gives_way}) << c.name;
    // The one that gave way must end: it holds nothing now, and its going frees no second place.
    EXPECT_FALSE(holders[static_cast<std::size_t>(c.gives_way)]->spoke()) << c.name;
    holders[static_cast<std::size_t>(c.gives_way)].reset();
  }
  EXPECT_EQ(permits->in_use(), std::min<std::size_t>(8, c.held.size() + (c.taken ? 1 : 0))) << c.name;
  // Every other holder still has its permit.
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (holders[i]) {
      EXPECT_TRUE(holders[i]->spoke()) << c.name << ": holder " << i;
    }
  }
}

std::vector<Held> many(const std::string& source, int n, bool silent = true) {
  return std::vector<Held>(static_cast<std::size_t>(n), Held{source, silent});
}
std::vector<Held> operator+(std::vector<Held> a, const std::vector<Held>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradePermitShare,
    testing::Values(ShareCase{"room_left", many("a", 7), "b", true, -1},
                    ShareCase{"one_source_may_fill_all", many("a", 7), "a", true, -1},
                    ShareCase{"a_full_source_does_not_push_itself_out", many("a", 8), "a", false, -1},
                    ShareCase{"a_flood_gives_its_newest_up", many("a", 8), "b", true, 7},
                    ShareCase{"a_flood_cannot_win_its_place_back", many("a", 7) + many("b", 1), "a", false, -1},
                    ShareCase{"equal_shares_give_way_to_a_new_source", many("a", 4) + many("b", 4), "c", true, 3},
                    ShareCase{"one_each_is_every_share",
                              many("a", 1) + many("b", 1) + many("c", 1) + many("d", 1) + many("e", 1) + many("f", 1) +
                                  many("g", 1) + many("h", 1),
                              "i", false, -1},
                    ShareCase{"two_more_than_the_newcomer_is_enough",
                              many("a", 2) + many("b", 1) + many("c", 1) + many("d", 1) + many("e", 1) + many("f", 1) +
                                  many("g", 1),
                              "h", true, 1},
                    ShareCase{"connections_that_spoke_keep_theirs", many("a", 8, false), "b", false, -1},
                    ShareCase{"only_silent_ones_give_way", many("a", 5, false) + many("b", 3), "c", true, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpgradePermits, AGivenBackPermitIsFreeForAnySource) {
  auto permits = std::make_shared<UpgradePermits>(2);
  auto a = permits->take("a", [] {});
  auto b = permits->take("a", {});
  EXPECT_FALSE(permits->take("a", [] {}));
  a.reset();
  EXPECT_EQ(permits->in_use(), 1u);
  EXPECT_TRUE(permits->take("a", [] {}));
}

}  // namespace
