// The runtime version registry: the process-wide record of the native build
// version of this executable and the version of the hot-UI bundle that is
// active, and the one answer to "which version do we show and report".
//
// Any thread may call any function. Version texts are stored normalised:
// White_Space trimmed, every leading 'v'/'V' removed, trimmed again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wevi_proto::policy {

// The version of this build, registered by the program's entry point before
// anything else runs.
inline constexpr std::string_view kNativeBuildVersion = "0.1.8.0065";
// Stands in for the native build version while none is registered.
inline constexpr std::string_view kPackageVersion = "0.1.8";

// Stores the normalised text; an empty result keeps the earlier value.
void register_native_build_version(std::string_view version);
// Absent, or a text that normalises to nothing, clears the hot-UI version.
void set_active_ota_ui_version(std::optional<std::string_view> version);

// The registered native version, or "0.1.8".
std::string native_build_version();
// The hot-UI version when it is strictly newer than the native one (both
// must parse as version quads), else absent.
std::optional<std::string> active_ota_ui_version();
// The hot-UI version when it counts (as above), else the native version.
// Texts come back as stored, suffixes such as "-beta" included.
std::string app_display_version();

}  // namespace wevi_proto::policy
