#include "proto/request/target_params.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::request {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(StartTarget, "StartTarget", Positional::No, required("target_id", &StartTarget::target_id))
WEVI_JSON_RECORD_IMPL(StopTarget, "StopTarget", Positional::No, required("target_id", &StopTarget::target_id))
WEVI_JSON_RECORD_IMPL(GetSystemTelemetry, "GetSystemTelemetry", Positional::No,
                      required("target_id", &GetSystemTelemetry::target_id))

}  // namespace wevi_proto::request
