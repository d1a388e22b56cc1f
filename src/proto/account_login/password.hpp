// Bodies of the password calls: change, forgotten-password mail, reset,
// account deletion, and the sign-out of another device of the account.
// All but the forgotten-password reply are written only.
#pragma once

#include <cstdint>
#include <string>

#include "proto/account/secret_text.hpp"
#include "proto/json/decl.hpp"

namespace wevi_proto::cloud {

// "/v1/auth/change-password".
struct CloudChangePasswordRequest {
  SecretText current_password;
  SecretText new_password;
  friend bool operator==(const CloudChangePasswordRequest&, const CloudChangePasswordRequest&) = default;
};
WEVI_JSON_RECORD(CloudChangePasswordRequest);

// "/v1/auth/password/forgot".
struct CloudForgotPasswordRequest {
  std::string email;
  std::string locale;  // language of the mail, "zh-CN"
  friend bool operator==(const CloudForgotPasswordRequest&, const CloudForgotPasswordRequest&) = default;
};
WEVI_JSON_RECORD(CloudForgotPasswordRequest);

// Its reply; both keys required.
struct CloudForgotPasswordResponse {
  bool ok = false;
  std::uint32_t cooldown_secs = 0;  // before another code may be asked for
  friend bool operator==(const CloudForgotPasswordResponse&, const CloudForgotPasswordResponse&) = default;
};
WEVI_JSON_RECORD(CloudForgotPasswordResponse);

// "/v1/auth/password/reset".
struct CloudResetPasswordRequest {
  std::string email;
  SecretText code;  // from the reset mail
  SecretText new_password;
  friend bool operator==(const CloudResetPasswordRequest&, const CloudResetPasswordRequest&) = default;
};
WEVI_JSON_RECORD(CloudResetPasswordRequest);

// "/v1/auth/delete-account": the current password confirms it.
struct CloudDeleteAccountRequest {
  SecretText password;
  friend bool operator==(const CloudDeleteAccountRequest&, const CloudDeleteAccountRequest&) = default;
};
WEVI_JSON_RECORD(CloudDeleteAccountRequest);

// "/v1/mesh/devices/<id>/signout".
struct CloudZivaraDeviceSignOutRequest {
  std::string caller_platform;  // the calling device's operating system word
  friend bool operator==(const CloudZivaraDeviceSignOutRequest&, const CloudZivaraDeviceSignOutRequest&) = default;
};
WEVI_JSON_RECORD(CloudZivaraDeviceSignOutRequest);

}  // namespace wevi_proto::cloud
