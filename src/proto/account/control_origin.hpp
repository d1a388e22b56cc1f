// The maker's built-in cloud origins, and the choice of the account control
// centre that single sign-on opens in the browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wevi_proto::cloud {

// The cloud the build talks to: "https://" and a host, no trailing '/'.
// The cloud client builds its base addresses from the same constants.
inline constexpr std::string_view BUILTIN_PUBLIC_API_BASE = "https://api.wevizivara.com";  // cloud API, default base
inline constexpr std::string_view BUILTIN_CLOUD_BASE = "https://cloud.wevizivara.com";     // cloud web origin
inline constexpr std::string_view BUILTIN_CONTROL_API_BASE =
    "https://remote.wevizivara.com";  // this product's control centre
inline constexpr std::string_view BUILTIN_GENERAL_CONTROL_CENTER = "https://console.wevizivara.com";  // WeviVM's

// A configured base, trimmed of white space and then of every trailing '/',
// that is not empty and none of the four built-in origins (ASCII case
// ignored) is a private cloud, which serves its own control centre: it is
// returned as it stands. Otherwise the product key, trimmed, picks the
// built-in one: "wevivm" (any ASCII case) the general control centre, every
// other key (the empty one too) this product's.
std::string resolve_control_center_origin_for_product(std::string_view product_key,
                                                      std::optional<std::string_view> configured_base);

}  // namespace wevi_proto::cloud
