// Device enrolment: a signed-in device asks for a one-time token
// ("/v1/mesh/devices/enroll-token"), another device redeems it
// ("/v1/mesh/devices/enroll-redeem") and is signed in to the same account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/account/secret_text.hpp"
#include "proto/account_login/device_fields.hpp"
#include "proto/account_login/login.hpp"
#include "proto/json/decl.hpp"

namespace wevi_proto::cloud {

// Written only: with neither preset nor lifetime the body is {"allow_mcp":...}.
struct CloudDeviceEnrollCreateRequest {
  std::optional<std::string> preset_name;
  std::optional<std::uint32_t> ttl_secs;
  bool allow_mcp = false;  // MCP access by AI agents on the enrolled device
  friend bool operator==(const CloudDeviceEnrollCreateRequest&, const CloudDeviceEnrollCreateRequest&) = default;
};
WEVI_JSON_RECORD(CloudDeviceEnrollCreateRequest);

// Written only: the token, then the redeeming device.
struct CloudDeviceEnrollRedeemRequest : CloudDeviceFields {
  SecretText enroll_token;
  friend bool operator==(const CloudDeviceEnrollRedeemRequest&, const CloudDeviceEnrollRedeemRequest&) = default;
};
WEVI_JSON_RECORD(CloudDeviceEnrollRedeemRequest);

// Read from the cloud and written to the UI as the token command's result:
// enroll_token, expires_at_ms, preset_name (left out when none), allow_mcp.
// Array form: two to four values.
struct CloudDeviceEnrollCreateResponse {
  SecretText enroll_token;
  std::uint64_t expires_at_ms = 0;
  std::optional<std::string> preset_name;
  bool allow_mcp = false;
  friend bool operator==(const CloudDeviceEnrollCreateResponse&, const CloudDeviceEnrollCreateResponse&) = default;
};
WEVI_JSON_RECORD(CloudDeviceEnrollCreateResponse);

// Read only. Array form: one to three values; `login` is required and null
// fails.
struct CloudDeviceEnrollRedeemResponse {
  CloudLoginResponse login;
  std::optional<std::string> preset_name;
  bool allow_mcp = false;
  friend bool operator==(const CloudDeviceEnrollRedeemResponse&, const CloudDeviceEnrollRedeemResponse&) = default;
};
WEVI_JSON_RECORD(CloudDeviceEnrollRedeemResponse);

}  // namespace wevi_proto::cloud
