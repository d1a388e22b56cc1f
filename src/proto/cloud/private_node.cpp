#include "proto/cloud/private_node.hpp"

#include "proto/cloud_util/digest.hpp"
#include "proto/cloud_util/hex_decode.hpp"
#include "proto/cloud_util/hmac.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::cloud {

namespace {

// Not a secret: every device derives the same scope id from the same access
// key with it, so it is part of the format.
constexpr std::string_view kScopeLabel = "mola-zenth-brocky-quiets-w8";
constexpr std::uint64_t kPeerCodeSpan = 900000000;
constexpr std::uint64_t kPeerCodeBase = 100000000;

std::string_view trim_address(std::string_view text) {
  // Blanks between trailing slashes go too, so that an address, once stored,
  // comes out of the rule unchanged.
  std::string_view s = unicode::trim_white_space(text);
  while (!s.empty() && s.back() == '/') s = unicode::trim_white_space(s.substr(0, s.size() - 1));
  return s;
}

bool host_names_port(std::string_view host) {
  if (host.starts_with('[')) return host.substr(1).find("]:") != std::string_view::npos;
  return host.find(':') != std::string_view::npos;
}

}  // namespace

std::expected<std::string, std::string> normalize_private_node_ws_url(std::string_view input) {
  const std::string_view s = trim_address(input);
  if (s.empty()) return std::unexpected("private cloud node address cannot be empty");
  if (s.starts_with("https://")) return "wss://" + std::string(s.substr(8));
  if (s.starts_with("http://")) return "ws://" + std::string(s.substr(7));
  if (s.starts_with("wss://") || s.starts_with("ws://")) return std::string(s);
  if (s.find("://") != std::string_view::npos)
    return std::unexpected("unsupported node URL scheme (use ws://, wss://, http://, https://, or host:port)");
  const std::size_t slash = s.find('/');
  const std::string_view host = s.substr(0, slash);
  if (host_names_port(host)) return "ws://" + std::string(s);
  return "ws://" + std::string(host) + ":" + std::to_string(kDefaultPrivateNodePort) +
         std::string(s.substr(host.size()));
}

std::string ws_to_http_base(std::string_view ws_url) {
  const std::string_view s = trim_address(ws_url);
  if (s.starts_with("wss://")) return "https://" + std::string(s.substr(6));
  if (s.starts_with("ws://")) return "http://" + std::string(s.substr(5));
  if (s.starts_with("http://") || s.starts_with("https://")) return std::string(s);
  return "http://" + std::string(s);
}

std::expected<std::string, std::string> validate_self_hosted_access_key(std::optional<std::string_view> key) {
  const std::string_view s = unicode::trim_white_space(key.value_or(""));
  if (s.empty()) return std::unexpected("自建节点必须配置连接密钥（Access Key），未携带密钥的连接一律拒绝");
  if (s.size() < kMinAccessKeyBytes)
    return std::unexpected("自建节点连接密钥（Access Key）长度不能少于 " + std::to_string(kMinAccessKeyBytes) + " 位");
  return std::string(s);
}

std::string derive_peer_code(std::string_view device_id) {
  // The hex text of a fresh digest always decodes.
  const auto digest = hex_decode_32(sha256_hex_str(unicode::trim_white_space(device_id)));
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = v << 8 | (*digest)[i];
  return std::to_string(v % kPeerCodeSpan + kPeerCodeBase);
}

std::string private_node_scope_id(std::optional<std::string_view> access_key) {
  const std::string tag = hmac_sha256_hex(kScopeLabel, unicode::trim_white_space(access_key.value_or("")));
  return "private:" + tag.substr(0, 32);
}

}  // namespace wevi_proto::cloud
