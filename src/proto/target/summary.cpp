#include "proto/target/summary.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {

using namespace wevi_proto::json;

using Summary = ZivaraTargetSummary;
WEVI_JSON_RECORD_IMPL(ZivaraTargetSummary, "ZivaraTargetSummary", Positional::Yes, required("id", &Summary::id),
                      required("name", &Summary::name), required("status", &Summary::status),
                      required("resolution", &Summary::resolution), required("refresh_rate", &Summary::refresh_rate),
                      optional("android_api", &Summary::android_api), required("capabilities", &Summary::capabilities),
                      defaulted("battery_percent", &Summary::battery_percent, std::nullopt, Emit::OmitIfAbsent))

}  // namespace wevi_proto
