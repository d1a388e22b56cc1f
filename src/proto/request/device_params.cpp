#include "proto/request/device_params.hpp"

#include "proto/request/shape_records.hpp"

namespace wevi_proto::request {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(SetBlackoutKeepAwake, "SetBlackoutKeepAwake", Positional::No,
                      required("target_id", &SetBlackoutKeepAwake::target_id),
                      required("enabled", &SetBlackoutKeepAwake::enabled))
WEVI_TARGET_ONLY_RECORD(GetClipboard)
WEVI_JSON_RECORD_IMPL(SetClipboard, "SetClipboard", Positional::No, required("target_id", &SetClipboard::target_id),
                      required("text", &SetClipboard::text))
WEVI_JSON_RECORD_IMPL(SendKeyCombo, "SendKeyCombo", Positional::No, required("target_id", &SendKeyCombo::target_id),
                      required("combo", &SendKeyCombo::combo))
WEVI_JSON_RECORD_IMPL(SetAutoClipboard, "SetAutoClipboard", Positional::No,
                      required("enabled", &SetAutoClipboard::enabled))
WEVI_JSON_RECORD_IMPL(SetCursorCapture, "SetCursorCapture", Positional::No,
                      required("target_id", &SetCursorCapture::target_id),
                      required("capture_cursor", &SetCursorCapture::capture_cursor))
WEVI_TARGET_ONLY_RECORD(ListDisplayModes)
WEVI_JSON_RECORD_IMPL(SetDisplayResolution, "SetDisplayResolution", Positional::No,
                      required("target_id", &SetDisplayResolution::target_id),
                      required("width", &SetDisplayResolution::width),
                      required("height", &SetDisplayResolution::height))
WEVI_JSON_RECORD_IMPL(CreateVirtualDisplay, "CreateVirtualDisplay", Positional::No,
                      required("width", &CreateVirtualDisplay::width),
                      required("height", &CreateVirtualDisplay::height),
                      defaulted("refresh_rate", &CreateVirtualDisplay::refresh_rate, 0u),
                      defaulted("hi_dpi", &CreateVirtualDisplay::hi_dpi, false),
                      optional("name", &CreateVirtualDisplay::name, Emit::OmitIfAbsent))
WEVI_TARGET_ONLY_RECORD(RemoveVirtualDisplay)

}  // namespace wevi_proto::request
