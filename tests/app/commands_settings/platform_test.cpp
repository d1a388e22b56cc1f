// The platform services: this machine's desktop permissions with and without
// a display, the other platforms' services absent, and links opened in the
// browser through the opener on PATH.
#include "settings_test.hpp"

#include <unistd.h>

#include "app/commands/settings/platform_commands.hpp"
#include "app/desktop_host/desktop.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace wevi_test::settings_commands;
using wevi_zivara_app_lib::desktop_host::platform::HostEnv;
using wevi_zivara_app_lib::desktop_host::platform::LinuxDesktop;

class PlatformServices : public SettingsTest {
 protected:
  void adjust(commands::SettingsEnv& e) override {
    auto host_env = HostEnv::from_process();
    host_env.set("DISPLAY", display.empty() ? std::nullopt : std::optional<std::string_view>(display));
    host_env.set("WAYLAND_DISPLAY", std::nullopt);
    platform_desktop = std::make_unique<LinuxDesktop>(host_env);
    e.desktop = platform_desktop.get();
  }
  std::string display;
  std::unique_ptr<LinuxDesktop> platform_desktop;
};

TEST_F(PlatformServices, OtherPlatformsServicesAnswerAbsent) {
  struct Case {
    std::string command;
    json args;
    std::optional<std::string> json_answer, error;
  };
  const std::vector<Case> cases = {
      {"get_macos_prelogin_status",
       json::object(),
       R"({"supported":false,"service_installed":false,"filevault_active":false,"authrestart_supported":false})",
       {}},
      {"install_macos_prelogin_service", json::object(), {}, "macOS pre-login service is only supported on macOS"},
      {"uninstall_macos_prelogin_service", json::object(), {}, "macOS pre-login service is only supported on macOS"},
      {"trigger_macos_filevault_authrestart", json::object(), {}, "FileVault authrestart is only supported on macOS"},
      {"get_windows_prelogin_status",
       json::object(),
       R"({"supported":false,"service_installed":false,"service_running":false,"sas_enabled":false})",
       {}},
      {"install_windows_prelogin_service",
       json::object(),
       {},
       "Windows pre-login service is only supported on Windows"},
      {"uninstall_windows_prelogin_service",
       json::object(),
       {},
       "Windows pre-login service is only supported on Windows"},
      {"ensure_mobile_camera_permission", json::object(), "true", {}},
      {"request_mobile_screen_capture",
       json::object(),
       {},
       "mobile screen capture is only supported on Android (Full/Agent) and iOS"},
      {"authenticate_mobile_biometric", json::object(), "false", {}},
      {"authenticate_mobile_biometric", {{"title", "t"}, {"subtitle", "s"}, {"cancelText", "c"}}, "false", {}},
      {"open_mobile_permission_wizard", {{"step", "camera"}}, R"({"opened":false})", {}},
  };
  for (const auto& c : cases) {
    const auto answer = stage.call(c.command, c.args);
    if (c.error) {
      EXPECT_EQ(error_of(answer), *c.error) << c.command;
    } else {
      EXPECT_EQ(answer.kind, Kind::Json) << c.command << ": " << answer.text;
      EXPECT_EQ(answer.text, *c.json_answer) << c.command;
    }
  }
}

TEST_F(PlatformServices, WithoutADisplayNothingIsSupported) {
  const auto status = stage.call("get_desktop_permissions", json::object());
  const std::string elevated = ::geteuid() == 0 ? "true" : "false";
  EXPECT_EQ(status.text, R"({"supported":false,"platform":"linux","screen_capture_granted":false,)"
                         R"("input_control_granted":false,"is_elevated":)" +
                             elevated + R"(,"firewall_ready":true})");
  for (const char* kind : {"screen", "input", "no-such-kind"})
    EXPECT_EQ(stage.call("request_desktop_permission", {{"kind", kind}}).text, status.text) << kind;
}

class PlatformServicesOnX : public PlatformServices {
 protected:
  void SetUp() override {
    x_ = wevi_test::Xvfb::start();
    ASSERT_TRUE(x_) << "Xvfb";
    display = x_->display();
    PlatformServices::SetUp();
  }
};

TEST_F(PlatformServicesOnX, WithADisplayCaptureIsAvailable) {
  const json status = ok(stage.call("get_desktop_permissions", json::object()));
  EXPECT_TRUE(status.at("supported").get<bool>());
  EXPECT_TRUE(status.at("screen_capture_granted").get<bool>());
  EXPECT_TRUE(status.at("firewall_ready").get<bool>());
  EXPECT_EQ(ok(stage.call("request_desktop_permission", {{"kind", "accessibility"}})), status);
}

// The opener: a test "xdg-open" on PATH records its arguments.
class ExternalLinks : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    bin_ = stage.root() / "bin";
    std::filesystem::create_directories(bin_);
    record_ = stage.root() / "opened.txt";
    write_file(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + record_.string() + "'\n");
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    env_vars.set("PATH", bin_.string() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : ""));
  }
  // The record once it holds a whole line: the shell makes the file before
  // it writes the line, and a read in between finds it empty.
  std::optional<std::string> opened() {
    std::optional<std::string> got;
    wevi_test::wait_until([&] { return (got = read_file(record_)) && got->ends_with('\n'); });
    return got;
  }
  std::filesystem::path bin_, record_;
};

TEST_F(ExternalLinks, OnlyWebLinksReachTheOpener) {
  for (const char* url : {"HTTPS://example.test/", "ftp://example.test/", "mailto:a@b.test", "file:///etc/passwd"})
    EXPECT_EQ(error_of(stage.call("open_external_url", {{"url", url}})), "仅支持打开 http/https 链接") << url;
  EXPECT_EQ(stage.call("open_external_url", {{"url", "  https://example.test/a b?c=1  "}}).text, "null");
  EXPECT_EQ(opened(), "1|https://example.test/a b?c=1\n");

  env_vars.set("PATH", (bin_ / "none").string());
  EXPECT_EQ(error_of(stage.call("open_external_url", {{"url", "http://example.test/"}})).find("无法打开浏览器: "), 0u);
}

}  // namespace
