// Report identifiers: the form, and uniqueness within one process.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "proto/crash/report_id.hpp"

namespace wevi_proto::crash {
namespace {

// "cr_" followed by [0-9a-f]{16}.
bool well_formed(const std::string& id) {
  return id.size() == 19 && id.starts_with("cr_") &&
         std::all_of(id.begin() + 3, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(ReportId, AHundredThousandInARowAreDistinctAndWellFormed) {
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 100'000; ++i) {
    std::string id = random_report_id();
    ASSERT_TRUE(well_formed(id)) << id;
    ASSERT_TRUE(seen.insert(std::move(id)).second) << "repeated after " << i;
  }
}

}  // namespace
}  // namespace wevi_proto::crash
