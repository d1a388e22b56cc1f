// The file commands that need no host: the dispatcher with them installed over a state
// in a temporary data directory and home, and one invoke waited for by deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/commands/session/file_commands.hpp"
#include "app/state/state_fixture.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_test::commands_session {

using namespace wevi_test::app_state;
using nlohmann::json;
namespace ipc = wevi_zivara_app_lib::ipc;

class FilesTest : public StateTest {
 protected:
  void SetUp() override {
    state_ = make_state();
    dispatcher_.manage_state(state_);
    wevi_zivara_app_lib::commands::SessionEnv env;
    env.runtime = runtime_.executor();
    ASSERT_TRUE(wevi_zivara_app_lib::commands::install_session_file_commands(dispatcher_, std::move(env)));
  }
  ipc::Answer answer(std::string name, const json& args = json::object(),
                     std::chrono::seconds limit = std::chrono::seconds(120)) {
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      std::optional<ipc::Answer> a;
    };
    auto slot = std::make_shared<Slot>();
    ipc::Invoke inv;
    inv.command = std::move(name);
    inv.payload = ipc::Payload::from_json(args.dump());
    inv.reply = ipc::Reply([slot](ipc::Answer a) {
      std::lock_guard lock(slot->m);
      slot->a = std::move(a);
      slot->cv.notify_all();
    });
    EXPECT_TRUE(dispatcher_.dispatch(inv));
    std::unique_lock lock(slot->m);
    if (!slot->cv.wait_for(lock, limit, [&] { return slot->a.has_value(); })) return ipc::Answer::error("no answer");
    return std::move(*slot->a);
  }
  json ok(std::string name, const json& args = json::object()) {
    auto a = answer(name, args);
    EXPECT_EQ(a.kind, ipc::Answer::Kind::Json) << name << ": " << a.text;
    return a.kind == ipc::Answer::Kind::Json ? json::parse(a.text) : json();
  }
  std::string error_of(std::string name, const json& args = json::object()) {
    auto a = answer(name, args);
    EXPECT_EQ(a.kind, ipc::Answer::Kind::Error) << name << ": " << a.text;
    return a.text;
  }

  wevi_zivara::rt::Runtime runtime_{2};
  std::shared_ptr<ZivaraAppState> state_;
  ipc::Dispatcher dispatcher_{runtime_.executor()};
};

}  // namespace wevi_test::commands_session
