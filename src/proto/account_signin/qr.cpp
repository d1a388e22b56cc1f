/*
 * Ties the QR login records to their JSON keys, from registering the challenge through polling to
 * approval. The create reply's qr_id and secret identify the challenge in later polls, and the
 * status record brings the login back.
 */
#include "proto/account_signin/qr.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;

// The record adds no keys of its own; the device list macro supplies the table.
WEVI_JSON_RECORD_IMPL(CloudQrCreateRequest, "CloudQrCreateRequest", Positional::YesFieldIndex,
                      WEVI_CLOUD_DEVICE_FIELDS(CloudQrCreateRequest))

WEVI_JSON_RECORD_IMPL(CloudQrCreateResponse, "CloudQrCreateResponse", Positional::YesFieldIndex,
                      required("qr_id", &CloudQrCreateResponse::qr_id),
                      required("secret", &CloudQrCreateResponse::secret),
                      required("expires_at_ms", &CloudQrCreateResponse::expires_at_ms))

using Status = CloudQrStatusResponse;
// Defaults here repeat the struct's initialisers, so change both together. {"status":"confirmed"}
// alone still parses, with login none, so test login as well as status.
WEVI_JSON_RECORD_IMPL(CloudQrStatusResponse, "CloudQrStatusResponse", Positional::YesFieldIndex,
                      required("status", &Status::status),
                      defaulted("scanner_email", &Status::scanner_email, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("scanner_name", &Status::scanner_name, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("trust_mode", &Status::trust_mode, DeviceTrustMode::Trusted),
                      defaulted("idle_timeout_mins", &Status::idle_timeout_mins, 30u),
                      defaulted("login", &Status::login, std::nullopt, Emit::OmitIfAbsent))

WEVI_JSON_RECORD_IMPL(CloudQrConfirmRequest, "CloudQrConfirmRequest", Positional::YesFieldIndex,
                      required("trust_mode", &CloudQrConfirmRequest::trust_mode),
                      required("idle_timeout_mins", &CloudQrConfirmRequest::idle_timeout_mins))

}  // namespace wevi_proto::cloud
