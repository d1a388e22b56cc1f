// The real shell for WebDriver sessions: `driven_shell <address>` opens no
// window until a session asks for one, then shows the address (a page of
// tests/app/shell/dist, "wevi://localhost/...", or any other) in the main
// window. It answers `list_saved_bookmarks` with one bookmark and hands no
// address to the desktop. It ends when its last window closes.
#include <cstdio>

#include "app/shell/app_impl.hpp"
#include "app/shell/automation/automation.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_zivara_app_lib::context {
const AssetTable& test_assets();  // generated from tests/app/shell/dist
}  // namespace wevi_zivara_app_lib::context

namespace sh = wevi_zivara_app_lib::shell;
namespace ipc = wevi_zivara_app_lib::ipc;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: driven_shell <address>\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "driven_shell: no display (is DISPLAY set?)\n");
    return 1;
  }
  wevi_zivara::rt::Runtime runtime{1};
  sh::ShellOptions options;
  options.assets = &wevi_zivara_app_lib::context::test_assets();
  options.runtime = runtime.executor();
  options.open_external = [](const std::string& address) { std::fprintf(stderr, "external %s\n", address.c_str()); };
  auto app = sh::App::create(std::move(options));
  if (!app) {
    std::fprintf(stderr, "driven_shell: %s\n", app.error().c_str());
    return 1;
  }
  (*app)->dispatcher().manage_state(std::make_shared<int>(0));
  (*app)->dispatcher().set_body("list_saved_bookmarks",
                                ipc::SyncBody([](ipc::Call&) { return ipc::Answer::json(R"([{"host_id":"h1"}])"); }));
  sh::allow_automation(**app, sh::WindowRequest{wevi_zivara_app_lib::context::kMainWindow, "main", argv[1]});
  (*app)->run();
  return 0;
}
