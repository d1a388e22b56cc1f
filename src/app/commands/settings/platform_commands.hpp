// The platform services the UI asks about on every platform: on Linux the
// desktop permissions are this machine's, the macOS, Windows and mobile
// services answer that they are absent.
#pragma once

#include <string_view>

#include "app/commands/settings/settings_env.hpp"
#include "app/ipc/dispatcher.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kMacosPreloginOnly = "macOS pre-login service is only supported on macOS";
inline constexpr std::string_view kFileVaultOnly = "FileVault authrestart is only supported on macOS";
inline constexpr std::string_view kWindowsPreloginOnly = "Windows pre-login service is only supported on Windows";
inline constexpr std::string_view kMobileCaptureOnly =
    "mobile screen capture is only supported on Android (Full/Agent) and iOS";
inline constexpr std::string_view kMacosPreloginStatus =
    R"({"supported":false,"service_installed":false,"filevault_active":false,"authrestart_supported":false})";
inline constexpr std::string_view kWindowsPreloginStatus =
    R"({"supported":false,"service_installed":false,"service_running":false,"sas_enabled":false})";

bool install_platform_commands(ipc::Dispatcher& dispatcher, const SettingsEnv& env);

}  // namespace wevi_zivara_app_lib::commands
