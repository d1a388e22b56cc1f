// The dispatcher with the state's adapters and the connected-host commands
// installed over a state in a temporary data directory and home, the UI
// hooks recorded in call order, and invokes answered (sync at once, async by
// deadline).
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/commands/adapters.hpp"
#include "app/commands/connect/host_commands.hpp"
#include "app/state/state_fixture.hpp"
#include "support/peers.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_test::connect_commands {

using namespace wevi_test::app_state;
using nlohmann::json;
namespace ipc = wevi_zivara_app_lib::ipc;
namespace commands = wevi_zivara_app_lib::commands;

// What the commands asked of the windows and the UI, one text per call:
// "emit <event> <payload>", "close <host>", "show <section>", "release".
class RecordedUi {
 public:
  commands::HostUiHooks hooks() {
    commands::HostUiHooks h;
    h.emit = [this](std::string_view e, const std::string& p) { add("emit " + std::string(e) + " " + p); };
    h.close_windows_for_host = [this](std::string_view id) { add("close " + std::string(id)); };
    h.show_main_window = [this](std::string_view s) { add("show " + std::string(s)); };
    h.release_pointer_lock = [this] { add("release"); };
    return h;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Answers of one dispatcher: sync ones at once, async ones awaited by deadline.
inline ipc::Answer invoke_on(ipc::Dispatcher& d, std::string name, const json& args) {
  auto got = std::make_shared<std::promise<ipc::Answer>>();
  auto fut = got->get_future();
  ipc::Invoke inv;
  inv.command = std::move(name);
  inv.payload = ipc::Payload::from_json(args.dump());
  inv.reply = ipc::Reply([got](ipc::Answer a) { got->set_value(std::move(a)); });
  EXPECT_TRUE(d.dispatch(inv)) << inv.command;
  if (fut.wait_for(kReadyLimit) != std::future_status::ready) {
    ADD_FAILURE() << inv.command << " was not answered in time";
    return ipc::Answer::error("no answer");
  }
  return fut.get();
}

class HostCommandsTest : public StateTest {
 protected:
  void SetUp() override {
    state_ = make_state();
    dispatcher_.manage_state(state_);
    ASSERT_TRUE(commands::install_state_adapters(dispatcher_, {runtime_.executor(), nullptr, nullptr}));
    ASSERT_TRUE(commands::install_connection_host_commands(dispatcher_, {ui_.hooks()}));
  }
  ipc::Answer invoke(std::string name, const json& args = json::object()) {
    return invoke_on(dispatcher_, std::move(name), args);
  }
  json ok(std::string name, const json& args = json::object()) {
    auto a = invoke(name, args);
    EXPECT_EQ(a.kind, ipc::Answer::Kind::Json) << name << ": " << a.text;
    return a.kind == ipc::Answer::Kind::Json ? json::parse(a.text) : json();
  }
  std::string error_of(std::string name, const json& args = json::object()) {
    auto a = invoke(name, args);
    EXPECT_EQ(a.kind, ipc::Answer::Kind::Error) << name << ": " << a.text;
    return a.text;
  }

  RecordedUi ui_;
  wevi_zivara::rt::Runtime runtime_{2};
  std::shared_ptr<ZivaraAppState> state_;
  ipc::Dispatcher dispatcher_{runtime_.executor()};
};

}  // namespace wevi_test::connect_commands
