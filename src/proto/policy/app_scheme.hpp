// The web view's application scheme: the pages of the graphical application
// are served as "wevi://localhost/...". Every check of "is this one of our
// own pages" builds its origins from this one name.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace wevi_proto::policy {

inline constexpr std::string_view kAppScheme = "wevi";

// "wevi://localhost", "http://wevi.localhost", "https://wevi.localhost":
// the three origins under which the application's own pages load.
const std::array<std::string, 3>& app_origins();

}  // namespace wevi_proto::policy
