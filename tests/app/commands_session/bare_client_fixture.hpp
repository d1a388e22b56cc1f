// Our controller client without a transport, registered as host "bare" in a state of its
// own, with the session commands and the state's adapters behind the real dispatcher. The
// test plays the host: it hands packets and events to the client and takes the packets and
// requests the client queues.
#pragma once

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/commands/adapters.hpp"
#include "app/commands/session/file_commands.hpp"
#include "app/commands/session/stream_commands.hpp"
#include "support/peers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/client_media/local_client.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_test {

class BareClientSession : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  using Answer = wevi_zivara_app_lib::ipc::Answer;

  void SetUp() override {
    std::filesystem::create_directories(tmp_.path() / "data");
    env_.set("HOME", tmp_.path().string());
    env_.unset("DISPLAY");
    wevi_zivara_app_lib::AppStateOptions options;
    options.host_options.lan_discovery = false;
    state_ = wevi_zivara_app_lib::ZivaraAppState::with_data_dir_opts(tmp_.path() / "data", false, options);
    dispatcher_.manage_state(state_);
    ASSERT_TRUE(wevi_zivara_app_lib::commands::install_state_adapters(dispatcher_, {runtime_.executor(), {}, {}}));
    ASSERT_TRUE(wevi_zivara_app_lib::commands::install_session_stream_commands(dispatcher_, {}));
    ASSERT_TRUE(wevi_zivara_app_lib::commands::install_session_file_commands(dispatcher_, {}));
    state_->clients->insert("bare", local_.client);
  }
  void TearDown() override { local_.client->end_session(false); }

  static wevi_zivara::client::ClientIdentity identity() {
    wevi_zivara::client::ClientIdentity id;
    id.endpoint_url = "wss://relay.example/v1/relay/room";
    id.host_id = "bare";
    id.host_platform = "linux";
    id.via_relay = true;
    id.relay_kind = 2;
    id.connect_ms = 41;
    return id;
  }

  // A command from the window `label`, answered now (sync) or later (async).
  std::future<Answer> start(std::string name, const json& args, std::string label = "main") {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto got = answer->get_future();
    wevi_zivara_app_lib::ipc::Invoke inv;
    inv.command = std::move(name);
    inv.payload = wevi_zivara_app_lib::ipc::Payload::from_json(args.dump());
    inv.window = wevi_zivara_app_lib::ipc::CallingWindow{std::move(label)};
    inv.reply = wevi_zivara_app_lib::ipc::Reply([answer](Answer a) { answer->set_value(std::move(a)); });
    EXPECT_TRUE(dispatcher_.dispatch(inv));
    return got;
  }
  Answer invoke(std::string name, const json& args, std::string label = "main") {
    auto got = start(std::move(name), args, std::move(label));
    if (got.wait_for(kReadyLimit) != std::future_status::ready) return Answer::error("no answer");
    return got.get();
  }
  json ok(std::string name, const json& args) {
    const Answer a = invoke(std::move(name), args);
    EXPECT_EQ(a.kind, Answer::Kind::Json) << a.text;
    return a.kind == Answer::Kind::Json ? json::parse(a.text) : json();
  }
  // The next request the client queued for its host, by deadline.
  std::optional<std::string> next_request() {
    std::optional<std::string> text;
    wait_until([&] {
      while (auto item = local_.requests->try_pop())
        if (const auto* j = std::get_if<wevi_zivara::client::OutboundItem::Json>(&item->v)) {
          text = j->text;
          return true;
        }
      return false;
    });
    return text;
  }

  TempDir tmp_;
  ScopedEnv env_;
  wevi_zivara::rt::Runtime runtime_{1};
  std::shared_ptr<wevi_zivara_app_lib::ZivaraAppState> state_;
  wevi_zivara_app_lib::ipc::Dispatcher dispatcher_{runtime_.executor()};
  client_media::LocalClient local_{identity()};
};

}  // namespace wevi_test
