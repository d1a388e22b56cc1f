// The dispatcher with the state's adapters and the connected-host commands installed
// over a state in a temporary data directory, and one invoke answered synchronously.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands/adapters.hpp"
#include "app/commands/connect/host_commands.hpp"
#include "app/state/state_fixture.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_test::app_commands {

using namespace wevi_test::app_state;
using nlohmann::json;
namespace ipc = wevi_zivara_app_lib::ipc;

class CommandsTest : public StateTest {
 protected:
  void SetUp() override {
    state_ = make_state();
    dispatcher_.manage_state(state_);
    ASSERT_TRUE(commands::install_state_adapters(dispatcher_, {runtime_.executor(), nullptr, nullptr}));
    ASSERT_TRUE(commands::install_connection_host_commands(dispatcher_, {}));
  }
  // The answer of one sync command.
  ipc::Answer invoke(std::string name, const json& args = json::object()) {
    std::optional<ipc::Answer> got;
    ipc::Invoke inv;
    inv.command = std::move(name);
    inv.payload = ipc::Payload::from_json(args.dump());
    inv.reply = ipc::Reply([&](ipc::Answer a) { got = std::move(a); });
    EXPECT_TRUE(dispatcher_.dispatch(inv));
    EXPECT_TRUE(got) << "answered at once";
    return got.value_or(ipc::Answer::error("no answer"));
  }
  // The JSON answer, failing the test on an error.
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

  wevi_zivara::rt::Runtime runtime_{2};
  std::shared_ptr<ZivaraAppState> state_;
  ipc::Dispatcher dispatcher_{runtime_.executor()};
};

}  // namespace wevi_test::app_commands
