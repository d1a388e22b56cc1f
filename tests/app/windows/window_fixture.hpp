// The real shell on a private Xvfb (GTK once per process) with a state in a
// temporary data directory, for the window tests.
#pragma once

#include "app/shell/app_impl.hpp"
#include "app/windows/app_handle.hpp"
#include "app/windows/main_window.hpp"
#include "support/webkit_page.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_zivara_app_lib::context {
// Gives the window tests one display per process and, for each test, a new app, a handle on it and
// a state in a temporary directory. The display starts in a global test environment, which
// GoogleTest sets up before the first test; each test then asserts that it is ready before
// creating the app. The handle receives the state last, and teardown drops the handle before the
// app it refers to.
const AssetTable& embedded_assets();
}  // namespace wevi_zivara_app_lib::context

namespace win = wevi_zivara_app_lib::windows;
namespace sh = wevi_zivara_app_lib::shell;
using wevi_zivara_app_lib::ZivaraAppState;

class Display : public testing::Environment {
 public:
  // A failed start is only remembered here; each test then reports it through ready().
  void SetUp() override { ready_ = display_.start().has_value(); }
  bool ready() const { return ready_; }

 private:
  wevi_test::WebKitDisplay display_;
  bool ready_ = false;
};
// GoogleTest owns the registered environment and deletes it, so this pointer must not be deleted.
inline Display* display = static_cast<Display*>(testing::AddGlobalTestEnvironment(new Display));

class SecondaryWindows : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display->ready()) << "no Xvfb or GTK";
    sh::ShellOptions options;
    options.assets = &wevi_zivara_app_lib::context::embedded_assets();
    options.runtime = runtime_.executor();
    auto app = sh::App::create(std::move(options));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    handle_ = std::make_unique<win::AppHandle>(*app_, runtime_.executor());
    state_ = ZivaraAppState::with_data_dir_opts(dir_.path(), false);
    handle_->manage_state(state_);
  }
  void TearDown() override {
    handle_.reset();
    app_.reset();
    // Lets events left by the closed windows run out before the next test, for two seconds at
    // most.
    wevi_test::spin_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
  }

  std::string title(const std::string& label) {
    sh::Window* w = app_->impl().find(label);
    return w ? gtk_window_get_title(w->window) : "";
  }
  std::pair<int, int> size(const std::string& label) {
    sh::Window* w = app_->impl().find(label);
    int width = 0, height = 0;
    // This is the size the window asked for, not the one it was given on screen, so tests can
    // compare exact numbers. An unknown label gives 0 by 0.
    if (w) gtk_window_get_default_size(w->window, &width, &height);
    return {width, height};
  }
  std::vector<std::string> labels() { return app_->window_labels(); }

  // The directory and the runtime are declared before the members that use them, so they are
  // destroyed after them.
  wevi_test::TempDir dir_;
  wevi_zivara::rt::Runtime runtime_{1};
  std::unique_ptr<sh::App> app_;
  std::unique_ptr<win::AppHandle> handle_;
  std::shared_ptr<ZivaraAppState> state_;
};
