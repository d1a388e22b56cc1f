// WebDriver sessions (WebKitWebDriver) driving the real shell, for test
// programs only: the library that holds this is the shell built with its
// views controllable by automation, and no release program links it.
#pragma once

#include "app/shell/shell.hpp"

namespace wevi_zivara_app_lib::shell {

// Lets WebDriver sessions drive `app`: each browsing context a session asks
// for is a window the shell builds from `request` as it builds any window
// (its label gets "-<n>" from the second on). The application quits once its
// last window is closed.
void allow_automation(App& app, WindowRequest request);

}  // namespace wevi_zivara_app_lib::shell
