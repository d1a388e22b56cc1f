// What a target offers a live session: how its screen streams, which input
// it takes, and clipboard and file transfer. Every member is required on
// reading and always written.
#pragma once

#include <cstdint>
#include <vector>

#include "proto/json/decl.hpp"
#include "proto/wire/video_codec.hpp"

namespace wevi_proto {

struct MediaCapabilities {
  // Most preferred first; order and repeats are kept as given. Empty: the
  // target offers no video stream.
  std::vector<wire::VideoFrameCodec> codecs;
  bool supports_yuv444 = false;
  bool supports_audio_capture = false;
  std::uint32_t max_refresh_rate = 0;  // Hz; 0 when the host has no rate
  friend bool operator==(const MediaCapabilities&, const MediaCapabilities&) = default;
};
WEVI_JSON_RECORD(MediaCapabilities);

struct InputCapabilities {
  std::uint8_t multitouch_slots = 0;  // touch contacts at once; 0: no touch
  bool hid_keyboard = false;
  bool gamepad = false;
  bool relative_mouse = false;
  bool cursor_shape_sync = false;  // the host reports the cursor's shape
  friend bool operator==(const InputCapabilities&, const InputCapabilities&) = default;
};
WEVI_JSON_RECORD(InputCapabilities);

struct TransferCapabilities {
  bool clipboard_sync = false;
  bool chunked_file_transfer = false;
  friend bool operator==(const TransferCapabilities&, const TransferCapabilities&) = default;
};
WEVI_JSON_RECORD(TransferCapabilities);

}  // namespace wevi_proto
