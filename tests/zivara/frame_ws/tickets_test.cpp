// One-time tickets on an injected clock: lifetime, single use, capacity,
// the accepted forms of a presented ticket.
#include <gtest/gtest.h>

#include <set>

#include "zivara/frame_ws/tickets.hpp"

namespace {

using namespace std::chrono_literals;
using wevi_zivara::frame_ws::FrameWsTicketStore;
using wevi_zivara::rt::ManualClock;

TEST(FrameWsTickets, AreUrlSafe32CharactersAndDistinct) {
  FrameWsTicketStore store;
  std::set<std::string> seen;
  // 200 issues run past the 64 tickets the store holds, so the set, not the store, is what
  // remembers them all for the duplicate check.
  for (int i = 0; i < 200; ++i) {
    auto t = store.issue("h");
    ASSERT_EQ(t.size(), 32u);
    // The cast matters: std::isalnum is undefined for a negative char.
    for (char c : t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
    EXPECT_TRUE(seen.insert(t).second);
  }
}

TEST(FrameWsTickets, ValidFor15SecondsAndOnce) {
  ManualClock clock;
  FrameWsTicketStore store(clock);
  const auto early = store.issue("host-a");
  const auto late = store.issue(" host-b ");
  // The bound is exclusive: a ticket still works at 15 s less 1 ns and is gone at exactly 15 s.
  clock.advance(15s - 1ns);
  EXPECT_EQ(store.consume(early), std::optional<std::string>("host-a"));
  EXPECT_EQ(store.consume(early), std::nullopt) << "used once";
  clock.advance(1ns);
  EXPECT_EQ(store.consume(late), std::nullopt) << "15 s after its issue";
}

TEST(FrameWsTickets, PresentedFormsTable) {
  ManualClock clock;
  FrameWsTicketStore store(clock);
  struct Case {
    std::string (*shape)(const std::string&);
    bool accepted;
  };
  // Surrounding blanks are stripped, the wide space U+3000 included. The refused forms have 31, 33
  // and 32 characters; the last has the right length, so only its content can give it away.
  const Case cases[] = {
      {[](const std::string& t) { return t; }, true},
      {[](const std::string& t) { return "  " + t + "\r\n"; }, true},
      {[](const std::string& t) { return "\u3000" + t + "\t"; }, true},
      {[](const std::string& t) { return t.substr(0, 31); }, false},
      {[](const std::string& t) { return t + "A"; }, false},
      {[](const std::string& t) { return t.substr(1) + "A"; }, false},
  };
  // Each case issues its own ticket, since an accepted one is spent.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto t = store.issue("h");
    EXPECT_EQ(store.consume(cases[i].shape(t)).has_value(), cases[i].accepted) << "case " << i;
    // A refused presentation of another form leaves the ticket itself valid.
    if (!cases[i].accepted) {
      EXPECT_TRUE(store.consume(t).has_value()) << "case " << i;
    }
  }
}

TEST(FrameWsTickets, SixtyFifthEvictsTheOneExpiringFirst) {
  ManualClock clock;
  FrameWsTicketStore store(clock);
  std::vector<std::string> tickets;
  for (int i = 0; i < 64; ++i) {
    tickets.push_back(store.issue("h" + std::to_string(i)));
    // The steps give every ticket a different expiry, the first issued being the earliest. Only 64
    // ms pass in all, far below 15 s, so a ticket missing below was evicted, not expired.
    clock.advance(1ms);
  }
  const auto extra = store.issue("extra");
  EXPECT_EQ(store.consume(tickets[0]), std::nullopt);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(store.consume(tickets[i]), "h" + std::to_string(i));
  EXPECT_EQ(store.consume(extra), "extra");
}

TEST(FrameWsTickets, SameHostTwiceGivesTwoIndependentTickets) {
  FrameWsTicketStore store;
  const auto a = store.issue("h");
  const auto b = store.issue("h");
  EXPECT_NE(a, b);
  // The later ticket goes first: neither its issue nor its use may cancel the earlier one.
  EXPECT_EQ(store.consume(b), "h");
  EXPECT_EQ(store.consume(a), "h");
}

}  // namespace
