#pragma once
// The connection commands against our real host: the application state of a
// controller in a data directory and home of its own, the real IPC dispatcher
// with the state's adapters and the connect commands installed, the
// auth-pending notifier as the application installs it (its events recorded
// with every other event the commands emit, and with what the commands ask of
// the windows: "ui:close_windows" {host id}, "ui:show_main_window" {section},
// "ui:release_pointer_lock" null), and our host_fixture as child
// processes on 127.0.0.1 ("--port 0 --no-lan-discovery --no-port-mapping",
// each with its own data directory and home, "host_security.json" written
// before it starts, ready at its "listening on" line).
//
// Needs HOST_FIXTURE_PATH and a test executable that links the connect
// commands. One stage at a time per process: the notifier is process-wide.
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/adapters.hpp"
#include "app/commands/connect/direct_commands.hpp"
#include "app/commands/connect/host_commands.hpp"
#include "app/commands/connect/relay_commands.hpp"
#include "app/state/app_state.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/peers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/client/client.hpp"
#include "zivara/client/pending_auth.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_test {

// Host settings over the child host's defaults (PIN `kFixturePin`, the local
// user's approval offered beside it, rotating access code on, a controller
// that gave the PIN enrolled as trusted).
namespace host_settings {
// No enrolment and no access code: every connect needs the PIN or the local
// user's approval again, and no welcome reports an enrolment.
inline nlohmann::json asks_each_time() {
  return {{"dynamic_token_enabled", false}, {"require_verify_for_same_account", true}};
}
}  // namespace host_settings

// One event the commands or the notifier sent to the UI.
struct UiEvent {
  std::string name;
  nlohmann::json payload;
};

class ConnectStage {
 public:
  using json = nlohmann::json;
  using Answer = wevi_zivara_app_lib::ipc::Answer;
  using State = wevi_zivara_app_lib::ZivaraAppState;

  // A connect may wait for the host's approval (30 s and more) on a busy machine.
  static constexpr std::chrono::seconds kAnswerLimit{90};

  explicit ConnectStage(wevi_zivara_app_lib::commands::LaunchEnv launch = {}) {
    std::filesystem::create_directories(data_dir());
    std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(tmp_.path() / "home");
    env_.set("WEVI_ZIVARA_DATA_DIR", data_dir().string());
    env_.set("HOME", (tmp_.path() / "home").string());
    env_.unset("DISPLAY");
    launch_ = std::move(launch);
  }
  ~ConnectStage() {
    (void)wevi_zivara::client::cancel_pending_auth(std::nullopt, std::nullopt);
    wevi_zivara::client::set_auth_pending_notifier(nullptr);
    if (state_) {
      auto clients = state_->clients->clients.with([](auto& m) { return std::exchange(m, {}); });
      if (clients)
        for (auto& [id, c] : *clients)
          if (c) c->disconnect();
    }
  }
  ConnectStage(const ConnectStage&) = delete;
  ConnectStage& operator=(const ConnectStage&) = delete;

  // The controller's data directory: files written there before `open` are
  // the ones the state starts from.
  std::filesystem::path data_dir() const { return tmp_.path() / "data"; }
  const std::filesystem::path& root() const { return tmp_.path(); }

  // What the relayed and mesh connects reach outside the state (set before `open`).
  wevi_zivara_app_lib::commands::RelayCommandsEnv& relay_env() { return relay_; }
  // The state's clock (set before `open`; it must outlive the stage).
  void use_clock(const wevi_zivara::rt::Clock& clock) { clock_ = &clock; }

  // A further group of command bodies, installed by `open` after the
  // connection commands (set before `open`).
  void also_install(std::function<bool(wevi_zivara_app_lib::ipc::Dispatcher&)> install) {
    more_installs_.push_back(std::move(install));
  }

  // Makes the state and installs the commands; false when an install failed.
  // `tune` changes the state's options first (a desktop of the test's own).
  bool open(const std::function<void(wevi_zivara_app_lib::AppStateOptions&)>& tune = {}) {
    wevi_zivara_app_lib::AppStateOptions o;
    o.host_options.lan_discovery = false;
    if (tune) tune(o);
    o.clock = clock_;
    state_ = State::with_data_dir_opts(data_dir(), false, o);
    dispatcher_ = std::make_unique<wevi_zivara_app_lib::ipc::Dispatcher>(runtime_.executor());
    dispatcher_->manage_state(state_);
    wevi_zivara_app_lib::commands::AdapterEnv env;
    env.runtime = runtime_.executor();
    env.emit = [this](std::string_view name, const std::string& payload) { record(name, payload); };
    // As the application's start-up installs it.
    wevi_zivara::client::set_auth_pending_notifier(std::make_shared<const wevi_zivara::client::AuthPendingNotifier>(
        [this](const wevi_zivara::client::AuthPendingNotice& n) {
          record(n.ended ? "zivara-auth-ended" : "zivara-auth-pending", n.to_json());
        }));
    wevi_zivara_app_lib::commands::HostCommandsEnv hosts;
    hosts.ui.emit = env.emit;
    hosts.ui.close_windows_for_host = [this](std::string_view id) { record("ui:close_windows", json(id).dump()); };
    hosts.ui.show_main_window = [this](std::string_view s) { record("ui:show_main_window", json(s).dump()); };
    hosts.ui.release_pointer_lock = [this] { record("ui:release_pointer_lock", "null"); };
    // Each group of connection commands installs its bodies here, as the start-up does.
    bool ok = wevi_zivara_app_lib::commands::install_direct_connect_commands(*dispatcher_, env, launch_);
    ok = wevi_zivara_app_lib::commands::install_state_adapters(*dispatcher_, env) && ok;
    ok = wevi_zivara_app_lib::commands::install_connection_host_commands(*dispatcher_, std::move(hosts)) && ok;
    ok = wevi_zivara_app_lib::commands::install_relay_connect_commands(*dispatcher_, relay_) && ok;
    for (auto& install : more_installs_) ok = install(*dispatcher_) && ok;
    return ok;
  }

  State& state() { return *state_; }
  // For a test that installs further command groups on the same dispatcher,
  // and the recorder of the events they emit.
  wevi_zivara_app_lib::ipc::Dispatcher& dispatcher() { return *dispatcher_; }
  std::function<void(std::string_view, const std::string&)> event_recorder() {
    return [this](std::string_view name, const std::string& payload) { record(name, payload); };
  }
  const std::shared_ptr<State>& shared_state() const { return state_; }
  wevi_zivara::rt::Runtime& runtime() { return runtime_; }

  // A host of ours with these settings over its defaults, started; null
  // when it did not report ready (`failures()` then tells why).
  ChildHost* start_host(json settings = json::object()) {
    ChildHostOptions options;
    options.settings = std::move(settings);
    return start_host(std::move(options));
  }
  ChildHost* start_host(ChildHostOptions options) {
    auto root = tmp_.path() / ("host-" + std::to_string(hosts_.size()));
    hosts_.push_back(std::make_unique<ChildHost>(root, HOST_FIXTURE_PATH, std::move(options)));
    if (hosts_.back()->start() != 0) return hosts_.back().get();
    failures_ += hosts_.back()->describe() + "\n";
    return nullptr;
  }
  const std::string& failures() const { return failures_; }

  // Sends one command through the dispatcher; its answer, whenever it comes.
  std::future<Answer> start(std::string name, const json& args) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    wevi_zivara_app_lib::ipc::Invoke inv;
    inv.command = std::move(name);
    inv.payload = wevi_zivara_app_lib::ipc::Payload::from_json(args.dump());
    inv.reply = wevi_zivara_app_lib::ipc::Reply([done](Answer a) { done->set_value(std::move(a)); });
    if (!dispatcher_->dispatch(inv)) done->set_value(Answer::error("no such command"));
    return answer;
  }
  // The answer of one command (an error text when none came in time).
  static Answer wait(std::future<Answer>& answer, std::chrono::seconds limit = kAnswerLimit) {
    if (answer.wait_for(limit) != std::future_status::ready) return Answer::error("no answer in time");
    return answer.get();
  }
  Answer call(std::string name, const json& args) {
    auto answer = start(std::move(name), args);
    return wait(answer);
  }

  // The events so far; the first of `name` from position `from` on, waited for.
  std::vector<UiEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<UiEvent> wait_event(std::string_view name, std::size_t from = 0) {
    std::optional<UiEvent> got;
    wait_until([&] {
      std::lock_guard lock(mutex_);
      for (std::size_t i = from; i < events_.size(); ++i)
        if (events_[i].name == name) {
          got = events_[i];
          return true;
        }
      return false;
    });
    return got;
  }
  std::size_t event_count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  void record(std::string_view name, const std::string& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), json::parse(payload, nullptr, false)});
  }

  TempDir tmp_;
  ScopedEnv env_;
  wevi_zivara_app_lib::commands::LaunchEnv launch_;
  wevi_zivara_app_lib::commands::RelayCommandsEnv relay_;
  std::vector<std::function<bool(wevi_zivara_app_lib::ipc::Dispatcher&)>> more_installs_;
  const wevi_zivara::rt::Clock* clock_ = &wevi_zivara::rt::system_clock();
  std::shared_ptr<State> state_;
  std::unique_ptr<wevi_zivara_app_lib::ipc::Dispatcher> dispatcher_;
  std::vector<std::unique_ptr<ChildHost>> hosts_;
  std::string failures_;
  std::mutex mutex_;
  std::vector<UiEvent> events_;
  // Last, so that its threads end first: no task outlives what it uses.
  wevi_zivara::rt::Runtime runtime_{2};
};

}  // namespace wevi_test
