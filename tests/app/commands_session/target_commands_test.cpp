// The targets of our host through the dispatcher: the list (which the client caches), a
// target's telemetry and display modes, an application launch, and the target actions with
// the list that follows them or the host's refusal; the request each action word makes.
#include "app/commands/session/target_commands.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace wevi_test;

TEST(TargetActionRequest, ActionWordsAreExact) {
  const std::tuple<std::string_view, std::optional<std::string>, std::string_view> cases[] = {
      {"start", "ignored", R"({"method":"start_target","params":{"target_id":"t1"},"req_id":1})"},
      {"stop", std::nullopt, R"({"method":"stop_target","params":{"target_id":"t1"},"req_id":1})"},
      {"clone", std::nullopt, R"({"method":"clone_target","params":{"new_name":null,"target_id":"t1"},"req_id":1})"},
      {"clone", "copy", R"({"method":"clone_target","params":{"new_name":"copy","target_id":"t1"},"req_id":1})"},
      {"blackout_on", std::nullopt,
       R"({"method":"set_blackout_keep_awake","params":{"enabled":true,"target_id":"t1"},"req_id":1})"},
      {"blackout_off", "x",
       R"({"method":"set_blackout_keep_awake","params":{"enabled":false,"target_id":"t1"},"req_id":1})"},
  };
  for (const auto& [action, extra, wire] : cases) {
    const auto r = cmd::target_action_request(action, "t1", extra);
    ASSERT_TRUE(r) << action;
    EXPECT_EQ(wevi_proto::serialize_call(*r, 1), wire) << action;
  }
  for (std::string_view other : {"Stop", " stop", "stop ", "blackout", "", "START"})
    EXPECT_FALSE(cmd::target_action_request(other, "t1", std::nullopt)) << '"' << other << '"';
}

class TargetCommands : public SessionFixture {
 protected:
  json target_args(json extra = json::object()) {
    json a{{"hostId", host_id_}, {"targetId", desktop_target()}};
    a.update(extra);
    return a;
  }
  static std::vector<std::string> ids(const json& targets) {
    std::vector<std::string> out;
    for (const auto& t : targets) out.push_back(t.at("id"));
    return out;
  }
};

TEST_F(TargetCommands, RefreshedListIsTheClientsCachedList) {
  const json targets = ok("refresh_host_targets", {{"hostId", host_id_}});
  ASSERT_TRUE(targets.is_array());
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.front().at("capabilities").at("node_kind"), "linux_desktop");
  std::vector<std::string> cached;
  for (const auto& t : client_->cached_targets()) cached.push_back(t.id);
  EXPECT_EQ(ids(targets), cached);
}

TEST_F(TargetCommands, TelemetryAndDisplayModes) {
  const json telemetry = ok("get_zivara_system_telemetry", target_args());
  EXPECT_TRUE(telemetry.at("os_name").is_string());
  EXPECT_GT(telemetry.at("cpu_cores").get<std::uint32_t>(), 0u);
  EXPECT_GT(telemetry.at("mem_total_bytes").get<std::uint64_t>(), 0u);

  // The private X screen is 1920 x 1080, unchanged since the session began.
  const json modes = ok("list_zivara_display_modes", target_args());
  EXPECT_EQ(modes.at("target_id"), desktop_target());
  EXPECT_EQ(modes.at("current"), json::array({1920, 1080}));
  EXPECT_EQ(modes.at("original"), json::array({1920, 1080}));
  ASSERT_TRUE(modes.at("modes").is_array());
  EXPECT_TRUE(std::ranges::any_of(modes.at("modes"), [](const json& m) {
    return m == json({{"width", 1920}, {"height", 1080}, {"is_native", true}});
  })) << modes;
  const auto text = invoke("list_zivara_display_modes", target_args()).text;
  EXPECT_TRUE(text.starts_with(R"({"target_id":")" + desktop_target() + R"(","current":[1920,1080],"original":)"))
      << text;
}

TEST_F(TargetCommands, LaunchIsDoneWhenTheHostAnswers) {
  EXPECT_EQ(ok("launch_zivara_app",
               target_args({{"packageName", "com.example.game"}, {"autoStart", true}, {"orientation", "landscape"}})),
            json());
  EXPECT_EQ(error_of("launch_zivara_app", target_args({{"packageName", "com.example.game"}})),
            "invalid args `autoStart` for command `launch_zivara_app`: command launch_zivara_app missing required "
            "key autoStart");
}

TEST_F(TargetCommands, ActionsReturnTheListAfterThemOrTheHostsRefusal) {
  for (const char* action : {"start", "blackout_on", "blackout_off", "stop"}) {
    const json after = ok("control_zivara_target", target_args({{"action", action}, {"extra", "ignored"}}));
    EXPECT_EQ(ids(after), std::vector<std::string>{desktop_target()}) << action;
  }
  // This host's screen cannot be cloned: its refusal, not a list.
  EXPECT_EQ(error_of("control_zivara_target", target_args({{"action", "clone"}})),
            "clone_failed: physical_device_clone_unsupported");
}

TEST_F(TargetCommands, UnknownActionsAndHosts) {
  struct Case {
    const char* command;
    json args;
    std::string text;
  };
  const Case cases[] = {
      {"control_zivara_target", target_args({{"action", "Stop"}}), "unsupported target action 'Stop'"},
      {"control_zivara_target", target_args({{"action", " stop"}}), "unsupported target action ' stop'"},
      {"control_zivara_target",
       {{"hostId", "nope"}, {"targetId", "t"}, {"action", "Stop"}},
       "host 'nope' is not connected"},
      {"refresh_host_targets", {{"hostId", "nope"}}, "host 'nope' is not connected"},
      {"get_zivara_system_telemetry", {{"hostId", "nope"}, {"targetId", "t"}}, "host 'nope' is not connected"},
      {"list_zivara_display_modes", {{"hostId", "nope"}, {"targetId", "t"}}, "host 'nope' is not connected"},
      {"launch_zivara_app",
       {{"hostId", "nope"}, {"targetId", "t"}, {"packageName", "p"}, {"autoStart", false}},
       "host 'nope' is not connected"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.text) << c.command << " " << c.args;
}

}  // namespace
