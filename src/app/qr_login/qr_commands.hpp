// The IPC bodies of the QR sign-in: `start_desktop_qr_login`,
// `poll_desktop_qr_login`, `scan_qr_login_uri` and the phone-only refusal of
// `confirm_qr_login_uri`.
#pragma once

#include "app/ipc/dispatcher.hpp"
#include "app/qr_login/desktop.hpp"

namespace wevi_zivara_app_lib::qr_login {

// False when a command is missing from the table.
bool install_qr_login_commands(ipc::Dispatcher& dispatcher, QrLoginEnv env);

}  // namespace wevi_zivara_app_lib::qr_login
