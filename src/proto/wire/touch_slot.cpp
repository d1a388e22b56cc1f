#include "proto/wire/touch_slot.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::wire {

WEVI_JSON_RECORD_IMPL(TouchSlotCommand, "TouchSlotCommand", json::Positional::Yes,
                      json::required("slot", &TouchSlotCommand::slot),
                      json::required("tracking_id", &TouchSlotCommand::tracking_id),
                      json::required("x", &TouchSlotCommand::x), json::required("y", &TouchSlotCommand::y),
                      json::required("pressure", &TouchSlotCommand::pressure))

}  // namespace wevi_proto::wire
