#pragma once
// The standard reason phrases of HTTP status codes, for messages that name a
// status as "404 Not Found" whatever phrase the server sent.
#include <string>
#include <string_view>

namespace wevi_zivara::net_profile {

// "Not Found" for 404; "<unknown status code>" for codes without one.
std::string_view canonical_reason(long status);
// "404 Not Found".
std::string describe_status(long status);

}  // namespace wevi_zivara::net_profile
