// The tray and banner tests' stage, one per process (GTK starts once): a private
// session bus (dbus-run-session) with the status-notifier watcher of
// sni_watcher.py on it, then a private 3840x2112 Xvfb with GTK at GDK_SCALE=2.
// Each test gets the real shell, an application state over a temporary data
// directory whose host backend stays on loopback, and the desktop over both.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop_tray/desktop.hpp"
#include "app/shell/app_impl.hpp"
#include "app/state/app_state.hpp"
#include "support/line_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "support/webkit_page.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_zivara_app_lib::context {
const AssetTable& test_assets();  // generated from tests/app/shell/dist
}  // namespace wevi_zivara_app_lib::context

namespace desktop_test {

namespace sh = wevi_zivara_app_lib::shell;
namespace dt = wevi_zivara_app_lib::desktop_tray;
using namespace std::chrono_literals;
using wevi_test::spin_until;

class Stage : public testing::Environment {
 public:
  void SetUp() override {
    watcher_ = std::make_unique<wevi_test::LineProgram>(
        std::vector<std::string>{"dbus-run-session", "--", "/usr/bin/python3", WEVI_SNI_WATCHER});
    std::string address;
    if (!watcher_line([&](const std::string& line) { return (address = line).starts_with("unix:"); })) {
      why_ = "no session bus with a watcher";
      return;
    }
    env_.set("DBUS_SESSION_BUS_ADDRESS", address);
    env_.set("GDK_SCALE", "2");
    if (auto started = display_.start("3840x2112x24"); !started) {
      why_ = started.error();
      return;
    }
    ready_ = true;
  }
  void TearDown() override {
    if (watcher_) (void)watcher_->finish();
  }
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  // "release" or "own": the watcher gives its name up or takes it again.
  bool tell_watcher(const std::string& command, const std::string& answer) {
    return watcher_->send(command) && watcher_line([&](const std::string& line) { return line == answer; });
  }

 private:
  // The next line of the watcher's that `wanted` takes. Services the bus starts on
  // demand (the accessibility bus for the web views) write to the same output.
  template <class F>
  bool watcher_line(F wanted) {
    while (const auto line = watcher_->read_line())
      if (wanted(*line)) return true;
    return false;
  }

  wevi_test::ScopedEnv env_;
  std::unique_ptr<wevi_test::LineProgram> watcher_;
  wevi_test::WebKitDisplay display_;
  bool ready_ = false;
  std::string why_;
};

inline Stage* stage = static_cast<Stage*>(testing::AddGlobalTestEnvironment(new Stage));

class DesktopTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stage->ready()) << stage->why();
    // The flags are the process's: every test starts from their first values.
    dt::LAST_TRAY_MENU_HASH = 0;
    std::filesystem::create_directories(data_dir());
    std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all);
    env_.set("XDG_CONFIG_HOME", dir_.file("config"));
    sh::ShellOptions options;
    options.assets = &wevi_zivara_app_lib::context::test_assets();
    options.runtime = runtime_.executor();
    options.open_external = [](const std::string&) {};
    auto app = sh::App::create(std::move(options));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    dt::DesktopServices services;
    services.open_settings_window = [this](std::string_view title) { settings_titles_.emplace_back(title); };
    services.create_main_window = [this](const std::filesystem::path&, std::function<void()> done) {
      (void)app_->open_window(sh::WindowRequest{wevi_zivara_app_lib::context::kMainWindow, "main", std::nullopt});
      done();
    };
    services.exit = [this](int code) { exit_code_ = code; };
    desktop_ = std::make_unique<dt::Desktop>(*app_, std::move(services));
  }
  void TearDown() override {
    if (state_) {
      state_->agent_host->emergency_stop("test_end");
      // The refreshes already posted still find the desktop; no new ones come.
      state_->agent_host->attach_app_hooks(std::make_shared<wevi_zivara_app_lib::AgentHostHooks>());
    }
    spin_until([] { return !g_main_context_pending(nullptr); }, 5s);
    desktop_.reset();
    state_.reset();
    app_.reset();
    spin_until([] { return !g_main_context_pending(nullptr); }, 2s);
  }

  std::filesystem::path data_dir() const { return dir_.path() / "data"; }

  // The application state, its backend's hooks on this desktop, managed by it.
  wevi_zivara_app_lib::ZivaraAppState& manage_state() {
    wevi_zivara_app_lib::AppStateOptions o;
    o.host_options.lan_discovery = false;
    o.host_options.port_mapper = [](std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>) {};
    state_ = wevi_zivara_app_lib::ZivaraAppState::with_data_dir_opts(data_dir(), false, o);
    state_->agent_host->attach_app_hooks(dt::make_agent_host_hooks(*desktop_));
    desktop_->manage_state(state_);
    return *state_;
  }

  wevi_test::TempDir dir_;
  wevi_test::ScopedEnv env_;
  wevi_zivara::rt::Runtime runtime_{2};
  std::unique_ptr<sh::App> app_;
  std::unique_ptr<dt::Desktop> desktop_;
  std::shared_ptr<wevi_zivara_app_lib::ZivaraAppState> state_;
  std::vector<std::string> settings_titles_;
  std::optional<int> exit_code_;
};

}  // namespace desktop_test
