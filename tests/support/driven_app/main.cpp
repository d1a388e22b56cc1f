// The program with its embedded web UI, for WebDriver sessions: the same
// process entry as wevi-remote, with the shell built controllable by
// automation. WebKitWebDriver starts it; the session's first browsing
// context is the main window the program opened. Test-only:
// WEVI_E2E_UPDATE_BASE names the test cloud its update commands ask instead
// of the maker's, WEVI_E2E_UPDATE_KEY the key (made by the test) its update
// records are checked with.
#include "app/shell/automation/automation.hpp"
#include "app/startup/frame.hpp"
#include "proto/policy/runtime_version.hpp"

#include <cstdlib>

int main(int argc, char** argv) {
  wevi_proto::policy::register_native_build_version(wevi_proto::policy::kNativeBuildVersion);
  namespace sh = wevi_zivara_app_lib::shell;
  wevi_zivara_app_lib::startup::FrameOptions options;
  options.prepare_shell = [](sh::App& app) {
    const auto& entry = wevi_zivara_app_lib::context::kMainWindow;
    sh::allow_automation(app, sh::WindowRequest{entry, std::string(entry.label), std::nullopt});
  };
  if (const char* base = std::getenv("WEVI_E2E_UPDATE_BASE"); base && *base) options.update_bases = {base};
  if (const char* key = std::getenv("WEVI_E2E_UPDATE_KEY"); key && *key) options.update_authority_key = key;
  return wevi_zivara_app_lib::startup::run_process(argc, argv, [] { return 2; }, options);
}
