// What the settings command tests share: the account commands' stage (this
// device's state in a data directory and home of its own, the real
// dispatcher, the test cloud, the mesh agent kept to loopback) with the
// settings commands installed over it, XDG_CONFIG_HOME of its own, and the
// crash dialog's process side recorded.
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include "app/commands/account/activation.hpp"
#include "app/commands/settings/settings_install.hpp"
#include "app/commands_account/account_test.hpp"
#include "support/ports.hpp"

namespace wevi_test::settings_commands {

using namespace wevi_test::account_commands;

class SettingsTest : public AccountTest {
 protected:
  void SetUp() override {
    env_vars.set("XDG_CONFIG_HOME", (stage.root() / "config").string());
    AccountTest::SetUp();
    if (HasFatalFailure()) return;
    settings.mesh = loopback_mesh();
    settings.emit = stage.event_recorder();
    // A port of its own (a fixed one, so that a second start can keep the listener).
    settings.host_listen_port = wevi_test::free_port("0.0.0.0");
    settings.crash_intake_base = cloud.base_url();
    settings.explicit_crash_file = [this] { return explicit_crash_file; };
    settings.crash_dialog_only = [this] { return crash_dialog_only; };
    settings.relaunch = [this] { relaunches.fetch_add(1); };
    settings.exit_app = [this](int code) { exits.push_back(code); };
    adjust(settings);
    ASSERT_TRUE(commands::install_settings_commands(stage.dispatcher(), settings));
  }

  // The environment before it is installed.
  virtual void adjust(commands::SettingsEnv&) {}

  // Signs this device in to the test cloud ("at-1", lease of "user-1").
  void sign_in() {
    commands::Activation how;
    how.cloud_base = cloud.base_url();
    commands::activate_logged_in_session(stage.state(), login_record(), how, env);
  }

  json status(const std::string& command, const json& args = json::object()) { return ok(stage.call(command, args)); }
  json host_file() {
    return json::parse(read_file(stage.state().agent_host->security_settings_path()).value_or("{}"), nullptr, false);
  }

  ScopedEnv env_vars;
  commands::SettingsEnv settings;
  std::optional<std::filesystem::path> explicit_crash_file;
  bool crash_dialog_only = false;
  std::atomic<int> relaunches{0};
  std::vector<int> exits;
};

}  // namespace wevi_test::settings_commands
