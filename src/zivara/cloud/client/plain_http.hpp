#pragma once
// Where a sign-in may go without TLS. A password or an enrolment token sent
// over plain http can be read by anyone on the network, so a sign-in to an
// address that is not https:// is refused unless the cloud runs on this
// computer (localhost, 127.0.0.0/8, ::1), as a development cloud does.
#include <optional>
#include <string>
#include <string_view>

namespace wevi_zivara::cloud {

// The host of `url` in lower case, the brackets of an IPv6 literal and any
// user part removed ("http://u@[::1]:80/x" gives "::1"); the scheme is optional.
std::string url_host(std::string_view url);
// "localhost", an IPv4 address in 127.0.0.0/8 (dotted decimal) or ::1.
bool is_loopback_host(std::string_view host);
// None when a secret may be sent to `base` (https://, or http:// to a loopback
// host); else the refusal the user reads: why, and what to do instead.
std::optional<std::string> plain_http_sign_in_refusal(std::string_view base);

}  // namespace wevi_zivara::cloud
