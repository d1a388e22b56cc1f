#include "proto/account_login/profile.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(CloudUpdateProfileRequest, "CloudUpdateProfileRequest", Positional::YesFieldIndex,
                      defaulted("display_name", &CloudUpdateProfileRequest::display_name, std::nullopt,
                                Emit::OmitIfAbsent),
                      defaulted("avatar", &CloudUpdateProfileRequest::avatar, std::nullopt, Emit::OmitIfAbsent))

WEVI_JSON_RECORD_IMPL(CloudUserProfileResponse, "CloudUserProfileResponse", Positional::YesFieldIndex,
                      required("user_id", &CloudUserProfileResponse::user_id),
                      required("email", &CloudUserProfileResponse::email),
                      required("display_name", &CloudUserProfileResponse::display_name),
                      defaulted("avatar", &CloudUserProfileResponse::avatar, std::string{}),
                      required("updated_at_ms", &CloudUserProfileResponse::updated_at_ms))

WEVI_JSON_RECORD_IMPL(CloudPolicyRefreshResponse, "CloudPolicyRefreshResponse", Positional::No,
                      required("user_id", &CloudPolicyRefreshResponse::user_id),
                      optional("display_name", &CloudPolicyRefreshResponse::display_name),
                      optional("avatar", &CloudPolicyRefreshResponse::avatar),
                      required("lease", &CloudPolicyRefreshResponse::lease))

}  // namespace wevi_proto::cloud
