// Node kinds, Android build flavours and stream quality presets: closed
// enumerations carried as plain values by target, mesh and request records.
//
// The numbers are the declaration order and are relied on elsewhere (switches,
// the variant index). Each value has a JSON name and a display name (the JSON
// name's words capitalised and run together, json::display_name), which the
// signed lease text and the quality acknowledgement carry.
#pragma once

#include <cstdint>

#include "proto/json/decl.hpp"

namespace wevi_proto {

enum class ZivaraNodeKind : std::uint8_t {
  WeviVmInstance,    // "wevi_vm_instance": an Android VM instance of WeviVM
  AndroidDevice,     // "android_device"
  WindowsDesktop,    // "windows_desktop"
  MacOsDesktop,      // "mac_os_desktop"
  LinuxDesktop,      // "linux_desktop"
  LinuxServer,       // "linux_server"
  HarmonyOsMobile,   // "harmony_os_mobile"
  HarmonyOsDesktop,  // "harmony_os_desktop"
};
WEVI_JSON_ENUM(ZivaraNodeKind);

// Which build of the Android application a device runs; this program reports
// Full for itself.
enum class AndroidApkFlavor : std::uint8_t {
  Controller,  // "controller": controls other devices only
  Agent,       // "agent": serves as a host only
  Full,        // "full": both roles
};
WEVI_JSON_ENUM(AndroidApkFlavor);

// The stream quality a controller asks for, from adaptive through the highest
// fidelity down to the lowest. Read also under older names ("native",
// "lossless", "p2k", "p4k", "p1080", "p720"); always written under its own.
enum class StreamQualityPreset : std::uint8_t {
  Auto,      // "auto"
  Original,  // "original" (also "native", "lossless")
  Ultra,     // "ultra" (also "p2k", "p4k")
  Balanced,  // "balanced" (also "p1080")
  Smooth,    // "smooth" (also "p720")
  Low,       // "low"
  UltraLow,  // "ultra_low"
};
WEVI_JSON_ENUM(StreamQualityPreset);

}  // namespace wevi_proto
