#include "zivara/cloud/connect/known_public_ipv4.hpp"

#include <algorithm>

#include "proto/unicode/utf8.hpp"
#include "zivara/preflight/preflight.hpp"

namespace wevi_zivara::cloud {

std::vector<ws::Ipv4Bytes> known_public_wan_ipv4s(const CloudClient* cloud) {
  std::vector<ws::Ipv4Bytes> out;
  if (auto stun = preflight::process_preflight().cached_stun_public_ipv4()) out.push_back(stun->to_bytes());
  if (cloud) {
    if (auto seen = cloud->cached_whoami_nonblocking())
      if (auto v4 = ws::parse_ipv4(wevi_proto::unicode::trim_white_space(*seen)))
        if (ws::is_public_unicast_ipv4(*v4) && std::find(out.begin(), out.end(), *v4) == out.end()) out.push_back(*v4);
  }
  return out;
}

}  // namespace wevi_zivara::cloud
