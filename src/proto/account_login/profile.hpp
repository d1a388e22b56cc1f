// The signed-in user's profile at the cloud: the update body, the profile
// reply of GET and PUT "/v1/auth/profile", and the lease refresh reply of
// GET "/v1/mesh/policy".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/cloud/lease.hpp"
#include "proto/json/decl.hpp"

namespace wevi_proto::cloud {

// Written only; each key left out when none, so no change at all is "{}".
struct CloudUpdateProfileRequest {
  std::optional<std::string> display_name;
  std::optional<std::string> avatar;
  friend bool operator==(const CloudUpdateProfileRequest&, const CloudUpdateProfileRequest&) = default;
};
WEVI_JSON_RECORD(CloudUpdateProfileRequest);

// Read only. Also from an array of exactly five values (`avatar` has a
// default, but the required `updated_at_ms` follows it).
struct CloudUserProfileResponse {
  std::string user_id;
  std::string email;
  std::string display_name;
  std::string avatar;  // empty: no avatar; absent reads as empty, null fails
  std::uint64_t updated_at_ms = 0;
  friend bool operator==(const CloudUserProfileResponse&, const CloudUserProfileResponse&) = default;
};
WEVI_JSON_RECORD(CloudUserProfileResponse);

// Read only, from an object only.
struct CloudPolicyRefreshResponse {
  std::string user_id;
  std::optional<std::string> display_name;  // absent or null: none; the refresh keeps the account's name
  std::optional<std::string> avatar;        // absent or null: none
  DeviceMeshLease lease;
  friend bool operator==(const CloudPolicyRefreshResponse&, const CloudPolicyRefreshResponse&) = default;
};
WEVI_JSON_RECORD(CloudPolicyRefreshResponse);

}  // namespace wevi_proto::cloud
