// Addressing self-hosted relays and private nodes: the relay address a user
// types, the relay's HTTP base, its access key, the 9-digit peer code of a
// device and the scope id that stands for an account on a private node.
// All pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wevi_proto::cloud {

// Added to a bare host or address that names no port.
inline constexpr std::uint16_t kDefaultPrivateNodePort = 17690;
// Shortest access key, in bytes after trimming.
inline constexpr std::size_t kMinAccessKeyBytes = 8;

// Trimmed, trailing '/' (and blanks between them) removed; "https://" -> "wss://", "http://" ->
// "ws://", "ws://" and "wss://" kept; any other "://" is refused ("unsupported
// node URL scheme (use ws://, wss://, http://, https://, or host:port)"); a
// bare address becomes "ws://" + address, with ":17690" after its host part
// when that names no port. Nothing left: "private cloud node address cannot
// be empty".
std::expected<std::string, std::string> normalize_private_node_ws_url(std::string_view input);

// Trimmed, trailing '/' removed, "wss://" -> "https://", "ws://" ->
// "http://", http(s) kept, anything else gets "http://" in front.
std::string ws_to_http_base(std::string_view ws_url);

// The trimmed key (absent counts as empty), or one of
// "自建节点必须配置连接密钥（Access Key），未携带密钥的连接一律拒绝" (nothing left) and
// "自建节点连接密钥（Access Key）长度不能少于 8 位" (shorter than 8 bytes).
std::expected<std::string, std::string> validate_self_hosted_access_key(std::optional<std::string_view> key);

// Nine digits, 100000000..999999999: the first 8 bytes of the SHA-256 of
// the trimmed id, read little-endian, mod 900000000, plus 100000000.
std::string derive_peer_code(std::string_view device_id);

// "private:" and 32 hex digits: the first half of the HMAC-SHA256, keyed with
// the fixed scope label, of the trimmed key (absent counts as empty).
// Devices that share one access key share the scope id.
std::string private_node_scope_id(std::optional<std::string_view> access_key);

}  // namespace wevi_proto::cloud
