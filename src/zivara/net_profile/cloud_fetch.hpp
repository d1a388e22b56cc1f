#pragma once
// The cloud's network profile: one GET of "<base>/v1/public/network-profile"
// with libcurl, under the shared TLS client settings for HTTP clients.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "proto/policy/net_profile.hpp"

namespace wevi_zivara::net_profile {

inline constexpr std::string_view kNetworkProfilePath = "/v1/public/network-profile";
// Covers connecting, sending and reading the whole answer.
inline constexpr std::chrono::milliseconds kFetchTimeout{5000};
// A larger answer is refused while it is read.
inline constexpr std::size_t kMaxProfileBodyBytes = std::size_t{1} << 20;

// Blocks for at most kFetchTimeout. One attempt, no retry; header
// "Accept: application/json", no User-Agent, proxies from the environment,
// http and https only (redirects included). Errors:
//   "empty cloud base URL" (blank base once trimmed of white space and
//   trailing '/', before any network activity); the TLS settings' or the
//   client's own text when they cannot be built;
//   "network profile fetch failed: <client error>" (no answer in time);
//   "network profile HTTP <code> <standard reason>" (status outside 2xx);
//   "invalid network profile JSON: <error>" (body unreadable, too large,
//   late or not a profile).
// The profile is returned as read, not sanitised.
std::expected<wevi_proto::policy::DynamicNetworkProfile, std::string> fetch_network_profile(std::string_view base_url);

}  // namespace wevi_zivara::net_profile
