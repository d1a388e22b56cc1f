// The cloud record readers and the address and id helpers on arbitrary
// input (cloud replies, relay answers and header values all come from the
// network). The first byte picks the reader, the rest is the text. Reading
// never crashes; the text and buffered readers agree (except for records
// with targets: buffered content may also give a video codec by its
// number); whatever reads writes
// back, compact and in the value form, to an equal record; verification of a
// read record never crashes and never succeeds against a key nobody signed
// with.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

#include "proto/cloud/endpoint_directive.hpp"
#include "proto/cloud/lease.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/cloud/relay_cert.hpp"
#include "proto/cloud/relay_session.hpp"
#include "proto/cloud/self_hosted_peers.hpp"
#include "proto/cloud/self_hosted_relay.hpp"
#include "proto/cloud/substream.hpp"
#include "proto/cloud_util/hex.hpp"
#include "proto/cloud_util/hex_decode.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"
#include "support/record_forms.hpp"

namespace fuzz_cloud_records {

namespace {

using namespace wevi_proto;
using namespace wevi_proto::cloud;
using wevi_fuzz::check;

// RFC 8032's first test key: a valid point whose owner signed none of this.
constexpr std::string_view kKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

template <class T>
void verify(const T& v) {
  if constexpr (requires { v.verify_with_authority_pubkey(kKey, 0); }) {
    check(!v.verify_with_authority_pubkey(kKey, v.issued_at_ms));
  } else if constexpr (requires { v.verify_with_authority_pubkey(kKey, 0, true); }) {
    check(!v.verify_with_authority_pubkey(kKey, v.issued_at_ms, true));
  }
}

// Whatever reads writes back, and its verification fails against a key
// nobody signed with.
template <class T, bool HasTargets = false>
void round_trip(std::string_view text) {
  if (auto v = wevi_fuzz::reads_alike<T, HasTargets>(text)) verify(*v);
}

void helpers(std::string_view text) {
  if (auto ws = normalize_private_node_ws_url(text)) check(ws->starts_with("ws://") || ws->starts_with("wss://"));
  const std::string http = ws_to_http_base(text);
  check(http.starts_with("http://") || http.starts_with("https://"));
  const auto [base, lane] = split_relay_substream_sid(text);
  check(text.find(base) != std::string_view::npos && (!lane || !base.empty()));
  if (auto bytes = hex_decode_vec(text)) {
    std::string lower(unicode::trim_white_space(text));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    check(hex_encode(*bytes) == lower);
  }
  const std::string code = derive_peer_code(text);
  check(code.size() == 9 && code[0] != '0');
  if (auto key = validate_self_hosted_access_key(text)) check(key->size() >= kMinAccessKeyBytes);
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_cloud_records)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 11) {
    case 0:
      round_trip<DeviceMeshLease>(text);
      break;
    case 1:
      round_trip<std::vector<OfficialRelayNodeCert>>(text);
      break;
    case 2:
      round_trip<SignedCloudEndpointDirective>(text);
      break;
    case 3:
      round_trip<MeshDeviceRegistration, true>(text);
      break;
    case 4:
      round_trip<std::vector<MeshNodeSummary>, true>(text);
      break;
    case 5:
      round_trip<SelfHostedPeersResponse, true>(text);
      break;
    case 6:
      round_trip<RelaySessionTicket>(text);
      break;
    case 7:
      round_trip<RelayTransportCapabilities>(text);
      break;
    case 8:
      round_trip<std::vector<SelfHostedRelayNode>>(text);
      break;
    case 9:
      round_trip<RelaySessionRequest>(text);
      break;
    case 10:
      helpers(text);
      break;
  }
  return 0;
}

}  // namespace fuzz_cloud_records
