// The abilities of a desktop target (one display of a computer) and of an
// Android target (a device or a WeviVM instance) beyond streaming and input.
// A target carries one of the two.
#pragma once

#include <cstdint>

#include "proto/json/decl.hpp"

namespace wevi_proto {

struct DesktopTargetCapabilities {
  std::uint8_t monitor_count = 0;  // monitors of the computer; our hosts send at least 1
  bool supports_session_lock = false;
  bool supports_uac_elevation = false;    // Windows hosts only
  bool is_virtual = false;                // a virtual display, not a physical monitor; missing: false
  bool supports_virtual_display = false;  // can add and remove virtual displays; missing: false
  friend bool operator==(const DesktopTargetCapabilities&, const DesktopTargetCapabilities&) = default;
};
WEVI_JSON_RECORD(DesktopTargetCapabilities);

// All seven members required.
struct AndroidTargetCapabilities {
  bool silent_apk_install = false;
  bool split_apks_install = false;
  bool launch_package = false;
  bool supports_root_su = false;
  bool supports_vm_lifecycle = false;  // a VM instance that can be powered on and off
  bool supports_vm_hardware_ctl = false;
  bool supports_amoled_blackout_keepawake = false;
  friend bool operator==(const AndroidTargetCapabilities&, const AndroidTargetCapabilities&) = default;
};
WEVI_JSON_RECORD(AndroidTargetCapabilities);

}  // namespace wevi_proto
