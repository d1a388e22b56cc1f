// The dynamic network profile reader on arbitrary text: no crash, and what
// it accepts sanitises to a fixed point that survives both written forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/policy/net_profile.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_net_profile {

using wevi_proto::policy::DynamicNetworkProfile;

WEVI_FUZZ_TARGET(fuzz_net_profile)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = DynamicNetworkProfile::deserialize_json(text);
  if (!p) return 0;
  const DynamicNetworkProfile s = p->sanitized();
  if (s.sanitized() != s) std::abort();
  auto back = DynamicNetworkProfile::deserialize_json(s.serialize_json());
  if (!back || *back != s) std::abort();
  auto pretty = DynamicNetworkProfile::deserialize_json(s.serialize_json_pretty());
  if (!pretty || *pretty != s) std::abort();
  return 0;
}

}  // namespace fuzz_net_profile
