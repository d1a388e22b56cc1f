#pragma once
// Where a secret may go without TLS. A password, an enrolment token or an
// account's token sent over plain http (or ws) can be read by anyone on the
// network, so none goes to an address that is not https:// (or wss://)
// unless the cloud runs on this computer (localhost, 127.0.0.0/8, ::1), as a
// development cloud does. Whatever gave the address (a stored session, the
// agent program's session, the private-cloud settings), the HTTP client
// (http.hpp) and the signaling connection (connect_signal_ws) check it
// before anything is sent.
#include <optional>
#include <string>
#include <string_view>

namespace wevi_zivara::cloud {

// The host of `url` in lower case, the brackets of an IPv6 literal and any
// user part removed ("http://u@[::1]:80/x" gives "::1"); the scheme is optional.
std::string url_host(std::string_view url);
// `text` begins with `prefix` (given in lower case), letters compared in any case.
bool starts_with_ascii_icase(std::string_view text, std::string_view prefix);
// "localhost", an IPv4 address in 127.0.0.0/8 (dotted decimal) or ::1.
bool is_loopback_host(std::string_view host);
// True when a secret may be sent to `url`: https:// or wss://, or any other
// scheme (or none) to a loopback host.
bool secret_may_travel_to(std::string_view url);
// None when a sign-in may send its secret to `base`; else the refusal the user
// reads: why, and what to do instead.
std::optional<std::string> plain_http_sign_in_refusal(std::string_view base);
// The same for a request that carries the account's token (a bearer header, a
// token in the URL or body, the signaling's first message) to `url`.
std::optional<std::string> plain_http_token_refusal(std::string_view url);

}  // namespace wevi_zivara::cloud
