// What a private node and the cloud answer the connection commands, and what
// the user types for them, on arbitrary input. The first byte picks the
// reader, the rest is its input:
//
// - the node's answer to the private cloud's proof (two bytes of status, then
//   the body): 2xx proves it, 401 and 429 have their own texts, any other
//   status gives the cloud client's text of status and body;
// - the cloud's peer code lookup: the text and buffered readers agree and a
//   node read writes back; its peer code is the nine digits of its id;
// - a typed peer id (UTF-8, as JSON gives it): the code has no "-",
//   cleaning it again changes nothing, the lookup key is empty only for a
//   blank text;
// - a typed node address: a stored one is a ws:// or wss:// URL without a
//   trailing "/", stored again unchanged;
// - an endpoint text: on the LAN only when it reads as an address and port.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/commands/connect/peer_code.hpp"
#include "app/commands/connect/private_cloud.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"
#include "support/record_forms.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/reply.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace fuzz_private_node_answers {

namespace {

namespace cmd = wevi_zivara_app_lib::commands;
namespace cloud = wevi_zivara::cloud;
using wevi_fuzz::check;

void probe_answer(std::string_view in) {
  if (in.size() < 2) return;
  const long status = static_cast<unsigned char>(in[0]) | (static_cast<unsigned char>(in[1]) << 8);
  const std::string_view body = in.substr(2);
  const auto judged = cmd::judge_private_node_probe(status, body);
  if (status >= 200 && status <= 299) return check(judged.has_value());
  check(!judged.has_value() && !judged.error().empty());
  if (status == 401) return check(judged.error() == cmd::private_cloud_text::kWrongKey);
  if (status == 429) return check(judged.error() == cmd::private_cloud_text::kRateLimited);
  check(judged.error() == cloud::CloudClient::extract_err_message(status, body));
}

void resolve_answer(std::string_view body) {
  const auto read = wevi_fuzz::reads_alike<wevi_proto::cloud::MeshNodeSummary>(body);
  cloud::HttpResponse reply;
  reply.status = 200;
  reply.body = std::string(body);
  const auto decoded = cloud::decode_body<wevi_proto::cloud::MeshNodeSummary>(reply, "invalid peer summary JSON: ");
  check(decoded.has_value() == read.has_value());
  if (!decoded) return check(decoded.error().starts_with("invalid peer summary JSON: "));
  const std::string code = wevi_proto::cloud::derive_peer_code(decoded->device_id);
  check(code.size() == 9 && code.find_first_not_of("0123456789") == std::string::npos && code[0] != '0');
}

void typed_peer(std::string_view typed) {
  if (!wevi_proto::unicode::is_valid_utf8(typed)) return;  // the dispatcher hands over JSON texts only
  const auto p = cmd::typed_peer(typed);
  check(p.code.find('-') == std::string::npos);
  check(cmd::clean_peer_code(p.code) == p.code);
  check(p.lookup_key.empty() == wevi_proto::unicode::trim_white_space(typed).empty());
  check(p.code.size() <= p.typed.size());
}

void node_address(std::string_view typed) {
  const auto stored = cmd::normalize_private_cloud_address(typed);
  if (!stored) return check(!stored.error().empty());
  check(stored->starts_with("ws://") || stored->starts_with("wss://"));
  check(!stored->ends_with("/"));
  const auto again = cmd::normalize_private_cloud_address(*stored);
  check(again && *again == *stored);
}

void endpoint(std::string_view text) {
  if (cmd::is_private_lan_endpoint_str(text))
    check(wevi_zivara::ws::parse_ip_socket_addr(wevi_proto::unicode::trim_white_space(text)).has_value());
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {probe_answer, resolve_answer, typed_peer, node_address, endpoint};

}  // namespace

WEVI_FUZZ_TARGET(fuzz_private_node_answers)(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  kReaders[data[0] % std::size(kReaders)](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}

}  // namespace fuzz_private_node_answers
