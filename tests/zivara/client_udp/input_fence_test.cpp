// The input order fence on its own: which runs of queued input, written
// input, Pings and Pongs show that the host has everything the session
// carried.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "zivara/client/input_fence.hpp"

namespace {

using wevi_zivara::client::InputOrderFence;

// One step: q queued, w written (the count that follows), p a Ping, o a Pong.
struct FenceCase {
  const char* name;
  std::string steps;
  bool settled;
};

const FenceCase kFenceCases[] = {
    {"nothing queued", "", true},
    {"queued, never written", "qpo", false},
    {"written, no Ping", "qw", false},
    {"Ping, no Pong", "qwp", false},
    {"Ping after the write, answered", "qwpo", true},
    {"Ping before the write, answered", "qpwo", false},
    {"queued again before the Pong", "qwpqo", false},
    {"the second Ping answered too", "qwpqwpoo", true},
    {"a peer answers only the newest of two Pings", "qwpqwpo", false},
    {"a Pong nobody asked for", "qwo", false},
    {"an unasked Pong, then the answer", "oqwpo", true},
    {"three packets merged into one write", "qqqwwwpo", true},
    {"two of three written", "qqqwwpo", false},
};

class InputFenceCases : public testing::TestWithParam<FenceCase> {};

TEST_P(InputFenceCases, SettlesOnlyOnAPongForAPingWrittenAfterEverything) {
  InputOrderFence f;
  for (char step : GetParam().steps) {
    switch (step) {
      case 'q':
        f.queued();
        break;
      case 'w':
        f.written(1);
        break;
      case 'p':
        f.ping_written();
        break;
      case 'o':
        f.pong_received();
        break;
    }
  }
  EXPECT_EQ(f.settled(), GetParam().settled) << GetParam().steps;
}

INSTANTIATE_TEST_SUITE_P(Steps, InputFenceCases, testing::ValuesIn(kFenceCases), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

TEST(InputFence, APongForAPingWhoseCountWasOverwrittenConfirmsNothing) {
  InputOrderFence f;
  f.queued();
  f.ping_written();  // before the write: confirms nothing
  f.written(1);
  for (std::size_t i = 0; i < InputOrderFence::kUnansweredPings; ++i) f.ping_written();
  // The first Pong answers the first Ping, whose slot now holds a newer count.
  f.pong_received();
  EXPECT_FALSE(f.settled());
  // The next ones are still known: the second Ping was written after the packet.
  f.pong_received();
  EXPECT_TRUE(f.settled());
}

}  // namespace
