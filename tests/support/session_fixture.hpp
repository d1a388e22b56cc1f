#pragma once
// The session commands against our real host: the host fixture (a child process) showing a
// private X screen painted one solid colour, our controller connected to it with the access
// code of its ready line and registered in a controller state of its own (temporary data
// directory and home), and every command through the real dispatcher with the state's
// adapters and the session commands installed. The shell's windows are `TestWindows`: labels
// a test opens, their visibility, and the closes the commands ask for.
//
// Test programs that include it define HOST_FIXTURE_PATH (the host fixture's path) and link
// the session commands.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/adapters.hpp"
#include "app/commands/session/file_commands.hpp"
#include "app/commands/session/forward_commands.hpp"
#include "app/commands/session/remote_file_commands.hpp"
#include "app/commands/session/session_env.hpp"
#include "app/commands/session/stream_commands.hpp"
#include "app/commands/session/terminal_target_install.hpp"
#include "app/desktop_host/desktop.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "support/test_screen.hpp"
#include "zivara/client/client.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_test {

namespace ipc = wevi_zivara_app_lib::ipc;
namespace cmd = wevi_zivara_app_lib::commands;
using nlohmann::json;
using wevi_zivara_app_lib::ZivaraAppState;

// Windows as the commands see them. Work posted "to the main thread" runs at once on the
// posting thread.
class TestWindows final : public wevi_zivara_app_lib::WindowControl {
 public:
  void open(const std::string& label, bool visible = true) {
    std::lock_guard lock(mutex_);
    visible_[label] = visible;
  }
  std::vector<std::string> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool is_open(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return visible_.contains(label);
  }

  void post(std::function<void()> work) override { work(); }
  void close_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    closed_.emplace_back(label);
    visible_.erase(std::string(label));
  }
  bool window_exists(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return visible_.contains(std::string(label));
  }
  std::optional<bool> window_visible(std::string_view label) override {
    std::lock_guard lock(mutex_);
    const auto it = visible_.find(std::string(label));
    if (it == visible_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, bool> visible_;
  std::vector<std::string> closed_;
};

// The events the commands sent to the UI, in order.
class EmittedEvents {
 public:
  void add(std::string_view event, const std::string& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), json::parse(payload));
  }
  std::vector<std::pair<std::string, json>> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

class SessionFixture : public ::testing::Test {
 protected:
  // Long enough for a sanitizer build on two busy cores; an answer ends the wait at once.
  static constexpr std::chrono::seconds kAnswerLimit{60};
  // The solid colour of the host's screen; RGB565 carries it exactly (5, 6 and 5 bits, each
  // widened by repeating its top bits), so it stays exact on every still-frame path.
  static constexpr Rgb kRootColour{0xa5, 0x96, 0x5a};

  void SetUp() override {
    std::filesystem::create_directories(data_dir());
    std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home());
    env_.set("WEVI_ZIVARA_DATA_DIR", data_dir().string());
    env_.set("HOME", home().string());
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");

    screen_ = TestScreen::start();
    ASSERT_TRUE(screen_) << "Xvfb did not start: " << wevi_test::Xvfb::why();
    ASSERT_TRUE(screen_->solid(kRootColour)) << "xsetroot";
    host_ = std::make_unique<ChildHost>(tmp_.path() / "host", HOST_FIXTURE_PATH, host_options());
    ASSERT_NE(host_->start(), 0) << host_->describe();
    ASSERT_FALSE(host_->code.empty()) << host_->describe();
    host_id_ = host_->host_id;

    wevi_zivara_app_lib::AppStateOptions options;
    options.host_options.lan_discovery = false;
    state_ = ZivaraAppState::with_data_dir_opts(data_dir(), false, options);
    dispatcher_.manage_state(state_);
    cmd::AdapterEnv adapters;
    adapters.runtime = runtime_.executor();
    adapters.emit = [this](std::string_view e, const std::string& p) { events_.add(e, p); };
    ASSERT_TRUE(cmd::install_state_adapters(dispatcher_, std::move(adapters)));
    ASSERT_TRUE(cmd::install_session_stream_commands(dispatcher_, session_env()));
    ASSERT_TRUE(cmd::install_session_terminal_target_commands(dispatcher_));
    ASSERT_TRUE(cmd::install_session_file_commands(dispatcher_, session_env()));
    ASSERT_TRUE(cmd::install_session_forward_commands(dispatcher_));
    ASSERT_TRUE(cmd::install_session_remote_file_commands(dispatcher_));

    auto client = connect();
    ASSERT_TRUE(client) << client.error() << "\n" << host_->describe();
    client_ = *client;
    state_->clients->insert(host_id_, client_);
  }
  // The client goes before the runtime its session runs on, the host after it.
  void TearDown() override {
    if (client_) client_->disconnect();
    if (state_) state_->clients->remove(host_id_);
    client_.reset();
    host_.reset();
  }

  // The host's options: it shows the test screen. A test changes them before SetUp.
  virtual ChildHostOptions host_options() { return ChildHostOptions{screen_->display()}; }

  // What the commands get from the application: the runtime, the event sink, the windows,
  // this computer's desktop (once a test chose one).
  cmd::SessionEnv session_env() {
    cmd::SessionEnv env;
    env.runtime = runtime_.executor();
    env.emit = [this](std::string_view e, const std::string& p) { events_.add(e, p); };
    env.windows = windows_;
    env.desktop = local_desktop_.get();
    env.host_ui.emit = env.emit;
    env.host_ui.close_windows_for_host = [this](std::string_view host) {
      for (const std::string& label : state_->forget_windows_of_host(host)) windows_->close_window(label);
    };
    return env;
  }

  // This computer's desktop over `desktop_env` (its display and clipboard programs); the
  // session commands are installed again with it.
  wevi_zivara_app_lib::desktop_host::platform::LinuxDesktop& use_local_desktop(
      wevi_zivara_app_lib::desktop_host::platform::HostEnv desktop_env) {
    local_desktop_ = std::make_unique<wevi_zivara_app_lib::desktop_host::platform::LinuxDesktop>(desktop_env);
    EXPECT_TRUE(cmd::install_session_stream_commands(dispatcher_, session_env()));
    return *local_desktop_;
  }
  // A second private X screen, this computer's own (the host shows `screen_`).
  const std::string& local_display() {
    if (!local_screen_) local_screen_ = Xvfb::start("640x480x24");
    EXPECT_TRUE(local_screen_) << "Xvfb did not start: " << wevi_test::Xvfb::why();
    static const std::string none;
    return local_screen_ ? local_screen_->display() : none;
  }

  // A further controller session to the host, with its access code.
  wevi_zivara::client::ClientResult connect() {
    wevi_zivara::client::ConnectArgs args;
    args.address = host_->address();
    args.client_name = "session commands test";
    args.client_platform = "linux";
    args.security_pin = host_->code;
    return run(wevi_zivara::client::connect_with_account(std::move(args), {}));
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    asio::co_spawn(
        asio::make_strand(runtime_.executor()),
        [a = std::move(a), p]() mutable -> asio::awaitable<void> { p->set_value(co_await std::move(a)); },
        asio::detached);
    return fut.get();
  }

  // One command through the dispatcher, from the window `label`; sync or async, its answer
  // within kAnswerLimit.
  ipc::Answer invoke(std::string name, const json& args = json::object(), std::string label = "main") {
    auto answer = std::make_shared<std::promise<ipc::Answer>>();
    auto got = answer->get_future();
    ipc::Invoke inv;
    inv.command = std::move(name);
    inv.payload = ipc::Payload::from_json(args.dump());
    inv.window = ipc::CallingWindow{std::move(label)};
    inv.reply = ipc::Reply([answer](ipc::Answer a) { answer->set_value(std::move(a)); });
    EXPECT_TRUE(dispatcher_.dispatch(inv)) << "a command of the table";
    if (got.wait_for(kAnswerLimit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within the limit";
      return ipc::Answer::error("no answer");
    }
    return got.get();
  }
  // The JSON answer, failing the test on an error.
  json ok(std::string name, const json& args = json::object(), std::string label = "main") {
    const auto a = invoke(name, args, std::move(label));
    EXPECT_EQ(a.kind, ipc::Answer::Kind::Json) << name << ": " << a.text;
    return a.kind == ipc::Answer::Kind::Json ? json::parse(a.text) : json();
  }
  // The error text, failing the test on any other answer.
  std::string error_of(std::string name, const json& args = json::object(), std::string label = "main") {
    const auto a = invoke(name, args, std::move(label));
    EXPECT_EQ(a.kind, ipc::Answer::Kind::Error) << name << ": " << a.text;
    return a.text;
  }
  // The raw bytes of a binary answer (`poll_zivara_frame`).
  std::vector<std::uint8_t> bytes_of(std::string name, const json& args) {
    const auto a = invoke(name, args);
    EXPECT_EQ(a.kind, ipc::Answer::Kind::Bytes) << name << ": " << a.text;
    return a.bytes;
  }

  // The first target the host lists (its desktop).
  std::string desktop_target() const {
    const auto targets = client_->cached_targets();
    return targets.empty() ? std::string() : targets.front().id;
  }

  std::filesystem::path data_dir() const { return tmp_.path() / "controller-data"; }
  std::filesystem::path home() const { return tmp_.path() / "controller-home"; }

  TempDir tmp_;
  ScopedEnv env_;
  // Declared first: it outlives everything that runs on it.
  wevi_zivara::rt::Runtime runtime_{2};
  std::unique_ptr<TestScreen> screen_;
  std::unique_ptr<Xvfb> local_screen_;
  std::unique_ptr<ChildHost> host_;
  std::shared_ptr<TestWindows> windows_ = std::make_shared<TestWindows>();
  EmittedEvents events_;
  std::unique_ptr<wevi_zivara_app_lib::desktop_host::platform::LinuxDesktop> local_desktop_;
  std::shared_ptr<ZivaraAppState> state_;
  ipc::Dispatcher dispatcher_{runtime_.executor()};
  ZivaraAppState::ClientPtr client_;
  std::string host_id_;
};

}  // namespace wevi_test
