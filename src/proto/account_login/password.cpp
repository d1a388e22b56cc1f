#include "proto/account_login/password.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(CloudChangePasswordRequest, "CloudChangePasswordRequest", Positional::YesFieldIndex,
                      required("current_password", &CloudChangePasswordRequest::current_password),
                      required("new_password", &CloudChangePasswordRequest::new_password))

WEVI_JSON_RECORD_IMPL(CloudForgotPasswordRequest, "CloudForgotPasswordRequest", Positional::YesFieldIndex,
                      required("email", &CloudForgotPasswordRequest::email),
                      required("locale", &CloudForgotPasswordRequest::locale))

WEVI_JSON_RECORD_IMPL(CloudForgotPasswordResponse, "CloudForgotPasswordResponse", Positional::YesFieldIndex,
                      required("ok", &CloudForgotPasswordResponse::ok),
                      required("cooldown_secs", &CloudForgotPasswordResponse::cooldown_secs))

WEVI_JSON_RECORD_IMPL(CloudResetPasswordRequest, "CloudResetPasswordRequest", Positional::YesFieldIndex,
                      required("email", &CloudResetPasswordRequest::email),
                      required("code", &CloudResetPasswordRequest::code),
                      required("new_password", &CloudResetPasswordRequest::new_password))

WEVI_JSON_RECORD_IMPL(CloudDeleteAccountRequest, "CloudDeleteAccountRequest", Positional::YesFieldIndex,
                      required("password", &CloudDeleteAccountRequest::password))

WEVI_JSON_RECORD_IMPL(CloudZivaraDeviceSignOutRequest, "CloudZivaraDeviceSignOutRequest", Positional::YesFieldIndex,
                      required("caller_platform", &CloudZivaraDeviceSignOutRequest::caller_platform))

}  // namespace wevi_proto::cloud
