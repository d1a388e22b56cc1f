// QR login with the cloud: the device that shows the code registers a
// challenge and polls its state; the signed-in device that scanned it
// confirms. Paths under the cloud base: "/v1/auth/qr/create",
// "/v1/auth/qr/<qr_id>/status?secret=<secret>", "/v1/auth/qr/<qr_id>/confirm".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/account/secret_text.hpp"
#include "proto/account_login/device_fields.hpp"
#include "proto/account_login/login.hpp"
#include "proto/json/decl.hpp"

namespace wevi_proto::cloud {

// The device that shows the code; written only, the device fields alone.
struct CloudQrCreateRequest : CloudDeviceFields {
  friend bool operator==(const CloudQrCreateRequest&, const CloudQrCreateRequest&) = default;
};
WEVI_JSON_RECORD(CloudQrCreateRequest);

// All three required (array form: exactly three values).
struct CloudQrCreateResponse {
  std::string qr_id;  // in the status path and, as `cid`, in the pairing link
  SecretText secret;  // only ever sent back in the status path, never in the link
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const CloudQrCreateResponse&, const CloudQrCreateResponse&) = default;
};
WEVI_JSON_RECORD(CloudQrCreateResponse);

// Only `status` is required (array form: one to six values). Absent or null
// optional members are none and are left out when written.
struct CloudQrStatusResponse {
  std::string status;  // consumers act on "scanned", "confirmed", "expired" (exact bytes)
  std::optional<std::string> scanner_email;
  std::optional<std::string> scanner_name;
  DeviceTrustMode trust_mode = DeviceTrustMode::Trusted;
  std::uint32_t idle_timeout_mins = 30;     // as received; the consumers limit it to 5..720
  std::optional<CloudLoginResponse> login;  // once confirmed
  friend bool operator==(const CloudQrStatusResponse&, const CloudQrStatusResponse&) = default;
};
WEVI_JSON_RECORD(CloudQrStatusResponse);

// The scanning device's approval; written only, both keys always.
struct CloudQrConfirmRequest {
  DeviceTrustMode trust_mode = DeviceTrustMode::Trusted;
  std::uint32_t idle_timeout_mins = 0;
  friend bool operator==(const CloudQrConfirmRequest&, const CloudQrConfirmRequest&) = default;
};
WEVI_JSON_RECORD(CloudQrConfirmRequest);

}  // namespace wevi_proto::cloud
