// Params of the device control requests: blackout, clipboard, key chords,
// cursor capture and displays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/json/decl.hpp"
#include "proto/request/shapes.hpp"

namespace wevi_proto::request {

// "set_blackout_keep_awake": darken the host's own screens (or stop).
struct SetBlackoutKeepAwake {
  static constexpr WrpMethod kMethod = WrpMethod::SetBlackoutKeepAwake;
  std::string target_id;
  bool enabled = false;
  friend bool operator==(const SetBlackoutKeepAwake&, const SetBlackoutKeepAwake&) = default;
};
WEVI_JSON_RECORD(SetBlackoutKeepAwake);

using GetClipboard = TargetOnly<WrpMethod::GetClipboard>;
WEVI_JSON_RECORD(GetClipboard);

// "set_clipboard": the text is carried unchanged (empty allowed).
struct SetClipboard {
  static constexpr WrpMethod kMethod = WrpMethod::SetClipboard;
  std::string target_id;
  std::string text;
  friend bool operator==(const SetClipboard&, const SetClipboard&) = default;
};
WEVI_JSON_RECORD(SetClipboard);

// "send_key_combo": a key chord or named action, read by the host.
struct SendKeyCombo {
  static constexpr WrpMethod kMethod = WrpMethod::SendKeyCombo;
  std::string target_id;
  std::string combo;
  friend bool operator==(const SendKeyCombo&, const SendKeyCombo&) = default;
};
WEVI_JSON_RECORD(SendKeyCombo);

// "set_auto_clipboard": the session-wide switch; it names no target.
struct SetAutoClipboard {
  static constexpr WrpMethod kMethod = WrpMethod::SetAutoClipboard;
  bool enabled = false;
  friend bool operator==(const SetAutoClipboard&, const SetAutoClipboard&) = default;
};
WEVI_JSON_RECORD(SetAutoClipboard);

// "set_cursor_capture": draw the pointer into the captured frames, or not.
struct SetCursorCapture {
  static constexpr WrpMethod kMethod = WrpMethod::SetCursorCapture;
  std::string target_id;
  bool capture_cursor = false;
  friend bool operator==(const SetCursorCapture&, const SetCursorCapture&) = default;
};
WEVI_JSON_RECORD(SetCursorCapture);

using ListDisplayModes = TargetOnly<WrpMethod::ListDisplayModes>;
WEVI_JSON_RECORD(ListDisplayModes);

struct SetDisplayResolution {
  static constexpr WrpMethod kMethod = WrpMethod::SetDisplayResolution;
  std::string target_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const SetDisplayResolution&, const SetDisplayResolution&) = default;
};
WEVI_JSON_RECORD(SetDisplayResolution);

// "create_virtual_display": the new display belongs to the host, so no
// target; refresh_rate 0 means none given; the name is left out when none.
struct CreateVirtualDisplay {
  static constexpr WrpMethod kMethod = WrpMethod::CreateVirtualDisplay;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_rate = 0;
  bool hi_dpi = false;
  std::optional<std::string> name;
  friend bool operator==(const CreateVirtualDisplay&, const CreateVirtualDisplay&) = default;
};
WEVI_JSON_RECORD(CreateVirtualDisplay);

using RemoveVirtualDisplay = TargetOnly<WrpMethod::RemoveVirtualDisplay>;
WEVI_JSON_RECORD(RemoveVirtualDisplay);

}  // namespace wevi_proto::request
