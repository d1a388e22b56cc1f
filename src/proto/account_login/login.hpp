// Sign-in, registration and session refresh bodies of the cloud API, the
// session the cloud grants, and how a newly signed-in device keeps it.
#pragma once

#include <cstdint>
#include <string>

#include "proto/account/secret_text.hpp"
#include "proto/account_login/device_fields.hpp"
#include "proto/cloud/lease.hpp"
#include "proto/json/decl.hpp"

namespace wevi_proto::cloud {

// "trusted" (the default) keeps the session across restarts; "temporary"
// keeps it in memory only, until an idle time-out. Read from the exact name
// (or {"trusted":null}); the UI sees the name.
enum class DeviceTrustMode : std::uint8_t { Trusted, Temporary };
WEVI_JSON_ENUM(DeviceTrustMode);

// "/v1/auth/login"; written only.
struct CloudLoginRequest : CloudDeviceFields {
  std::string email;
  SecretText password;  // as entered
  friend bool operator==(const CloudLoginRequest&, const CloudLoginRequest&) = default;
};
WEVI_JSON_RECORD(CloudLoginRequest);

// "/v1/auth/register"; written only.
struct CloudRegisterRequest : CloudDeviceFields {
  std::string email;
  SecretText password;
  std::string display_name;
  friend bool operator==(const CloudRegisterRequest&, const CloudRegisterRequest&) = default;
};
WEVI_JSON_RECORD(CloudRegisterRequest);

// The session the cloud grants: the reply of login, register and refresh,
// and the `login` of the QR, single sign-on and enrolment replies.
// Written with all seven keys when a received session is passed on.
struct CloudLoginResponse {
  std::string user_id;
  std::string email;
  std::string display_name;
  std::string avatar;        // empty when absent; null refused
  SecretText access_token;   // bearer token of later calls
  SecretText refresh_token;  // for "/v1/auth/refresh"; empty when absent
  DeviceMeshLease lease;     // this device's signed lease, required
  friend bool operator==(const CloudLoginResponse&, const CloudLoginResponse&) = default;
};
WEVI_JSON_RECORD(CloudLoginResponse);

// "/v1/auth/refresh"; written only. The reply is a CloudLoginResponse.
struct CloudRefreshRequest {
  SecretText refresh_token;
  std::string device_id;
  friend bool operator==(const CloudRefreshRequest&, const CloudRefreshRequest&) = default;
};
WEVI_JSON_RECORD(CloudRefreshRequest);

}  // namespace wevi_proto::cloud
