// The real shell on a private Xvfb: one X server and one GTK for the whole
// test program (GTK initialises once per process), HOME and the XDG folders
// in a temporary directory, pages from tests/app/shell/dist.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/shell/app_impl.hpp"
#include "support/webkit_page.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_zivara_app_lib::context {
const AssetTable& test_assets();  // generated from tests/app/shell/dist
}  // namespace wevi_zivara_app_lib::context

namespace shell_test {

namespace sh = wevi_zivara_app_lib::shell;
using namespace std::chrono_literals;

class Display : public testing::Environment {
 public:
  void SetUp() override { ready_ = display_.start().has_value(); }
  bool ready() const { return ready_; }

 private:
  wevi_test::WebKitDisplay display_;
  bool ready_ = false;
};

inline Display* display = static_cast<Display*>(testing::AddGlobalTestEnvironment(new Display));

using wevi_test::js;
using wevi_test::spin_until;

class ShellTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display->ready()) << "no Xvfb or GTK";
    sh::ShellOptions options;
    options.assets = &wevi_zivara_app_lib::context::test_assets();
    options.runtime = runtime_.executor();
    options.open_external = [this](const std::string& address) { external_.push_back(address); };
    options.now = [this] { return now_; };
    auto app = sh::App::create(std::move(options));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }
  void TearDown() override {
    app_.reset();
    spin_until([] { return !g_main_context_pending(nullptr); }, 2s);
  }

  // Opens a window and waits for its page's ready message.
  WebKitWebView* open(const std::string& label, std::optional<std::string> address = std::nullopt,
                      wevi_zivara_app_lib::context::WindowEntry entry = wevi_zivara_app_lib::context::kMainWindow) {
    auto opened = app_->open_window(sh::WindowRequest{entry, label, std::move(address)});
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return nullptr;
    return watch(label);
  }

  // Waits for the ready message of the window's page.
  WebKitWebView* watch(const std::string& label) {
    sh::Window* w = app_->impl().find(label);
    if (!w) return nullptr;
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(w->view);
    g_signal_connect(
        ucm, "script-message-received::ready",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer data) { *static_cast<bool*>(data) = true; }),
        &ready_[label]);
    webkit_user_content_manager_register_script_message_handler(ucm, "ready");
    EXPECT_TRUE(spin_until([&] { return ready_[label]; })) << label << " never became ready";
    return w->view;
  }

  wevi_zivara::rt::Runtime runtime_{2};
  std::unique_ptr<sh::App> app_;
  std::vector<std::string> external_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();  // the shell's clock, moved by hand
  std::map<std::string, bool> ready_;
};

}  // namespace shell_test
