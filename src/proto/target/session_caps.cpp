#include "proto/target/session_caps.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(MediaCapabilities, "MediaCapabilities", Positional::Yes,
                      required("codecs", &MediaCapabilities::codecs),
                      required("supports_yuv444", &MediaCapabilities::supports_yuv444),
                      required("supports_audio_capture", &MediaCapabilities::supports_audio_capture),
                      required("max_refresh_rate", &MediaCapabilities::max_refresh_rate))

WEVI_JSON_RECORD_IMPL(InputCapabilities, "InputCapabilities", Positional::Yes,
                      required("multitouch_slots", &InputCapabilities::multitouch_slots),
                      required("hid_keyboard", &InputCapabilities::hid_keyboard),
                      required("gamepad", &InputCapabilities::gamepad),
                      required("relative_mouse", &InputCapabilities::relative_mouse),
                      required("cursor_shape_sync", &InputCapabilities::cursor_shape_sync))

WEVI_JSON_RECORD_IMPL(TransferCapabilities, "TransferCapabilities", Positional::Yes,
                      required("clipboard_sync", &TransferCapabilities::clipboard_sync),
                      required("chunked_file_transfer", &TransferCapabilities::chunked_file_transfer))

}  // namespace wevi_proto
