#include "proto/account_login/login.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;

WEVI_JSON_ENUM_IMPL(DeviceTrustMode, "trusted", "temporary")

WEVI_JSON_RECORD_IMPL(CloudLoginRequest, "CloudLoginRequest", Positional::YesFieldIndex,
                      required("email", &CloudLoginRequest::email), required("password", &CloudLoginRequest::password),
                      WEVI_CLOUD_DEVICE_FIELDS(CloudLoginRequest))

WEVI_JSON_RECORD_IMPL(CloudRegisterRequest, "CloudRegisterRequest", Positional::YesFieldIndex,
                      required("email", &CloudRegisterRequest::email),
                      required("password", &CloudRegisterRequest::password),
                      required("display_name", &CloudRegisterRequest::display_name),
                      WEVI_CLOUD_DEVICE_FIELDS(CloudRegisterRequest))

WEVI_JSON_RECORD_IMPL(CloudLoginResponse, "CloudLoginResponse", Positional::YesFieldIndex,
                      required("user_id", &CloudLoginResponse::user_id), required("email", &CloudLoginResponse::email),
                      required("display_name", &CloudLoginResponse::display_name),
                      defaulted("avatar", &CloudLoginResponse::avatar, std::string{}),
                      required("access_token", &CloudLoginResponse::access_token),
                      defaulted("refresh_token", &CloudLoginResponse::refresh_token, SecretText{}),
                      required("lease", &CloudLoginResponse::lease))

WEVI_JSON_RECORD_IMPL(CloudRefreshRequest, "CloudRefreshRequest", Positional::YesFieldIndex,
                      required("refresh_token", &CloudRefreshRequest::refresh_token),
                      required("device_id", &CloudRefreshRequest::device_id))

}  // namespace wevi_proto::cloud
