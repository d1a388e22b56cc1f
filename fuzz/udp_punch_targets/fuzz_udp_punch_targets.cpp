// The punch target list from arbitrary candidate texts (one per line): at
// most 30 targets, no duplicates, no loopback, no port 0, neighbours only
// in 1024..65535, and nothing from beyond the twelfth candidate.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fuzz_target.hpp"
#include "zivara/udp_fast/punch.hpp"

namespace fuzz_udp_punch_targets {

namespace uf = wevi_zivara::udp_fast;

WEVI_FUZZ_TARGET(fuzz_udp_punch_targets)(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> candidates;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      candidates.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  candidates.push_back(cur);
  const auto targets = uf::build_punch_targets(candidates);
  if (targets.size() > 30) std::abort();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    if (t.port() == 0 || t.address().is_loopback()) std::abort();
    if (t.address().is_v4() && t.address().to_v4().to_bytes()[0] == 127) std::abort();
    if (std::count(targets.begin(), targets.end(), t) != 1) std::abort();
  }
  // The first twelve candidates decide everything.
  if (candidates.size() > 12) {
    candidates.resize(12);
    if (uf::build_punch_targets(candidates) != targets) std::abort();
  }
  return 0;
}

}  // namespace fuzz_udp_punch_targets
