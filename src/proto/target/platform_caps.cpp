#include "proto/target/platform_caps.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {

using namespace wevi_proto::json;

using Desktop = DesktopTargetCapabilities;
WEVI_JSON_RECORD_IMPL(DesktopTargetCapabilities, "DesktopTargetCapabilities", Positional::Yes,
                      required("monitor_count", &Desktop::monitor_count),
                      required("supports_session_lock", &Desktop::supports_session_lock),
                      required("supports_uac_elevation", &Desktop::supports_uac_elevation),
                      defaulted("is_virtual", &Desktop::is_virtual, false),
                      defaulted("supports_virtual_display", &Desktop::supports_virtual_display, false))

using Android = AndroidTargetCapabilities;
WEVI_JSON_RECORD_IMPL(AndroidTargetCapabilities, "AndroidTargetCapabilities", Positional::Yes,
                      required("silent_apk_install", &Android::silent_apk_install),
                      required("split_apks_install", &Android::split_apks_install),
                      required("launch_package", &Android::launch_package),
                      required("supports_root_su", &Android::supports_root_su),
                      required("supports_vm_lifecycle", &Android::supports_vm_lifecycle),
                      required("supports_vm_hardware_ctl", &Android::supports_vm_hardware_ctl),
                      required("supports_amoled_blackout_keepawake", &Android::supports_amoled_blackout_keepawake))

}  // namespace wevi_proto
