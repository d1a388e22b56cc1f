/*
 * Ties each enrolment record to its JSON keys for the create and redeem steps. The create reply's
 * enroll_token is what the redeem request sends, and the redeem reply carries the login. Entry
 * order in a table is also the order of values in the array form, so moving an entry changes how
 * arrays are read.
 */
#include "proto/account_signin/enroll.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;

using Create = CloudDeviceEnrollCreateRequest;
// allow_mcp is required rather than defaulted, so the choice is written even when false.
WEVI_JSON_RECORD_IMPL(CloudDeviceEnrollCreateRequest, "CloudDeviceEnrollCreateRequest", Positional::YesFieldIndex,
                      defaulted("preset_name", &Create::preset_name, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("ttl_secs", &Create::ttl_secs, std::nullopt, Emit::OmitIfAbsent),
                      required("allow_mcp", &Create::allow_mcp))

WEVI_JSON_RECORD_IMPL(CloudDeviceEnrollRedeemRequest, "CloudDeviceEnrollRedeemRequest", Positional::YesFieldIndex,
                      required("enroll_token", &CloudDeviceEnrollRedeemRequest::enroll_token),
                      WEVI_CLOUD_DEVICE_FIELDS(CloudDeviceEnrollRedeemRequest))

using Token = CloudDeviceEnrollCreateResponse;
// The two required entries lead, so a two-value array fills them and leaves preset_name none and
// allow_mcp false.
WEVI_JSON_RECORD_IMPL(CloudDeviceEnrollCreateResponse, "CloudDeviceEnrollCreateResponse", Positional::YesFieldIndex,
                      required("enroll_token", &Token::enroll_token), required("expires_at_ms", &Token::expires_at_ms),
                      defaulted("preset_name", &Token::preset_name, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("allow_mcp", &Token::allow_mcp, false))

using Redeemed = CloudDeviceEnrollRedeemResponse;
// A reply without allow_mcp reads as false, so leaving the key out never grants access.
WEVI_JSON_RECORD_IMPL(CloudDeviceEnrollRedeemResponse, "CloudDeviceEnrollRedeemResponse", Positional::YesFieldIndex,
                      required("login", &Redeemed::login),
                      defaulted("preset_name", &Redeemed::preset_name, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("allow_mcp", &Redeemed::allow_mcp, false))

}  // namespace wevi_proto::cloud
