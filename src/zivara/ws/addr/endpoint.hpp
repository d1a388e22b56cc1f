#pragma once
// Reading WebSocket endpoint texts.
#include <string>
#include <string_view>
#include <vector>

#include "proto/unicode/utf8.hpp"

namespace wevi_zivara::ws {

struct ParsedEndpoint {
  std::string dial_addr;       // what the transport connects to
  std::string host_value;      // the Host header: the authority as written
  std::string request_target;  // path and query, or the default path
};

// Splits "ws://", "wss://" and "udp://" endpoints (lower-case prefixes only);
// ws and wss get ":80" / ":443" when the authority has no port. Any other
// text is dialed as written, with the default path.
ParsedEndpoint parse_ws_endpoint(std::string_view endpoint, std::string_view default_path);

// The host part handed to the TLS library: "[::1]:443" -> "::1",
// "example.com:443" -> "example.com"; a bare IPv6 literal stays whole.
std::string strip_port_for_sni(std::string_view host);

// True when the text names a host by a DNS name (not an IP literal, not
// localhost). A port is not removed first.
bool is_domain_hostname(std::string_view host);

// Splits at runs of Unicode white space (UTF-8), dropping empty words.
std::vector<std::string_view> split_unicode_whitespace(std::string_view s);

// The shared trim under its older name, for callers not yet moved to
// wevi_proto::unicode::trim_white_space.
inline std::string_view trim_unicode_space(std::string_view s) { return wevi_proto::unicode::trim_white_space(s); }

}  // namespace wevi_zivara::ws
