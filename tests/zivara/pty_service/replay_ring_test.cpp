// The replay's circular buffer against a plain string doing the same appends and drops:
// what it holds, and every slice of it, also across the end of the storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "zivara/pty/replay_ring.hpp"

namespace {

using wevi_zivara::pty::ReplayRing;

struct Step {
  enum Kind { Append, Drop, Clear } kind;
  std::size_t n = 0;  // bytes appended or dropped
};

struct RingCase {
  const char* name;
  std::size_t capacity;
  std::vector<Step> steps;
};

const std::vector<RingCase> kRingCases = {
    {"appends up to the capacity", 8, {{Step::Append, 3}, {Step::Append, 5}}},
    {"an append that wraps", 8, {{Step::Append, 6}, {Step::Drop, 4}, {Step::Append, 5}}},
    {"an append that fills from the start", 8, {{Step::Append, 8}, {Step::Drop, 8}, {Step::Append, 8}}},
    {"drops beyond what is held empty it", 8, {{Step::Append, 5}, {Step::Drop, 9}, {Step::Append, 7}}},
    {"many laps",
     7,
     {{Step::Append, 7},
      {Step::Drop, 3},
      {Step::Append, 3},
      {Step::Drop, 6},
      {Step::Append, 5},
      {Step::Drop, 4},
      {Step::Append, 4},
      {Step::Drop, 1},
      {Step::Append, 1}}},
    {"clear starts over", 8, {{Step::Append, 6}, {Step::Drop, 5}, {Step::Clear}, {Step::Append, 8}}},
    {"empty appends and drops", 4, {{Step::Append, 0}, {Step::Drop, 0}, {Step::Append, 4}, {Step::Append, 0}}},
};

class RingCases : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingCases, HoldsWhatAStringWould) {
  const RingCase& c = GetParam();
  ReplayRing ring(c.capacity);
  std::string model;
  char next = 'a';
  for (const Step& step : c.steps) {
    if (step.kind == Step::Append) {
      std::string bytes;
      for (std::size_t i = 0; i < step.n; ++i, next = next == 'z' ? 'a' : static_cast<char>(next + 1)) bytes += next;
      ring.append(bytes);
      model += bytes;
    } else if (step.kind == Step::Drop) {
      ring.drop_front(step.n);
      model.erase(0, std::min(step.n, model.size()));
    } else {
      ring.clear();
      model.clear();
    }
    ASSERT_EQ(ring.size(), model.size());
    for (std::size_t pos = 0; pos <= model.size(); ++pos) {
      for (std::size_t n = 0; pos + n <= model.size(); ++n) {
        ASSERT_EQ(ring.copy(pos, n), model.substr(pos, n)) << "slice " << pos << "+" << n;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ReplayRing, RingCases, ::testing::ValuesIn(kRingCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

}  // namespace
