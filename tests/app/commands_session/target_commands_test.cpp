// The targets of our host through the dispatcher: the list (which the client caches), a
// target's telemetry and display modes, its applications and thumbnail, an application
// launch, the target actions with the list that follows them or the host's refusal (and the
// request each action word makes), and the host's X screen changed by a resolution switch and
// by a virtual display, read back with xrandr and xdpyinfo.
#include <regex>

#include "app/commands/session/target_commands.hpp"
#include "support/png_check.hpp"
#include "support/run_program.hpp"
#include "support/session_fixture.hpp"
#include "zivara/ws/addr/base64.hpp"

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
  // What an X client on the host's screen reads (xrandr, xdpyinfo).
  std::string on_host_screen(std::vector<std::string> argv) {
    ScopedEnv on;
    on.set("DISPLAY", screen_->display());
    const auto r = run_program(std::move(argv), "");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The X screen's size as xdpyinfo reports it ("1920x1080").
  std::string screen_dimensions() {
    const std::string out = on_host_screen({"xdpyinfo"});
    std::smatch m;
    return std::regex_search(out, m, std::regex(R"(dimensions:\s+(\d+x\d+) pixels)")) ? m[1].str() : out;
  }
  // The monitors' lines of `xrandr --listmonitors` (its heading left out), as
  // "<name> <width>x<height>+<x>+<y>".
  std::vector<std::string> x_monitors() {
    std::vector<std::string> out;
    const std::string listing = on_host_screen({"xrandr", "--listmonitors"});
    const std::regex line(R"(^\s*\d+: [+*]*(\S+) (\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))");
    std::istringstream in(listing);
    for (std::string l; std::getline(in, l);)
      if (std::smatch m; std::regex_search(l, m, line))
        out.push_back(m[1].str() + " " + m[2].str() + "x" + m[3].str() + "+" + m[4].str() + "+" + m[5].str());
    std::ranges::sort(out);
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

TEST_F(TargetCommands, ThumbnailIsAPngOfTheScreenAtMostThatWide) {
  struct Case {
    json extra;
    std::uint32_t width;  // the screen is 1920 x 1080
  };
  const Case cases[] = {{json::object(), 384}, {{{"maxWidth", 200}}, 200}, {{{"maxWidth", 960}}, 960}};
  for (const Case& c : cases) {
    const json url = ok("capture_target_thumbnail", target_args(c.extra));
    ASSERT_TRUE(url.is_string()) << url;
    const std::string text = url.get<std::string>();
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(text.starts_with(prefix)) << text.substr(0, 40);
    const auto png = wevi_zivara::ws::base64_decode(std::string_view(text).substr(prefix.size()));
    ASSERT_TRUE(png) << "standard base64";
    const auto d = decode_png(*png);
    EXPECT_EQ(d.width, c.width) << c.extra;
    EXPECT_EQ(d.height, c.width * 1080 / 1920) << c.extra;
    ASSERT_GE(d.rgba.size(), 4u);
    const std::size_t mid = (std::size_t{d.height} / 2 * d.width + d.width / 2) * 4;
    EXPECT_EQ((std::array{d.rgba[mid], d.rgba[mid + 1], d.rgba[mid + 2]}),
              (std::array{kRootColour.r, kRootColour.g, kRootColour.b}))
        << c.extra;
  }
}

// What a host with nothing installed lists, as compact JSON in the entries' key order.
TEST_F(TargetCommands, AppsOfAFreshHost) {
  const auto answer = invoke("list_zivara_apps", target_args());
  EXPECT_EQ(answer.kind, ipc::Answer::Kind::Json) << answer.text;
  EXPECT_EQ(answer.text,
            R"([{"package_name":"com.wevi.agent.home","label":"Agent Home","version_name":"1.0.0","is_game":false,)"
            R"("recommended_orientation":"portrait"},{"package_name":"com.android.settings","label":"System Settings",)"
            R"("version_name":"15","is_game":false,"recommended_orientation":"portrait"}])");
}

TEST_F(TargetCommands, ResolutionSwitchChangesTheHostsScreenAndRestores) {
  ASSERT_EQ(screen_dimensions(), "1920x1080");
  // The framebuffer-only screen offers sizes of its own beside its one mode.
  const json before = ok("list_zivara_display_modes", target_args());
  EXPECT_TRUE(std::ranges::any_of(before.at("modes"), [](const json& m) {
    return m == json({{"width", 1280}, {"height", 720}, {"is_native", false}});
  })) << before;

  for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1024, 768}}) {
    EXPECT_EQ(ok("set_zivara_display_resolution", target_args({{"width", w}, {"height", h}})),
              std::to_string(w) + "x" + std::to_string(h));
    EXPECT_EQ(screen_dimensions(), std::to_string(w) + "x" + std::to_string(h));
    const json modes = ok("list_zivara_display_modes", target_args());
    EXPECT_EQ(modes.at("current"), json::array({w, h}));
    EXPECT_EQ(modes.at("original"), json::array({1920, 1080})) << "the size before the first switch";
    const json targets = ok("refresh_host_targets", {{"hostId", host_id_}});
    EXPECT_EQ(targets.front().at("resolution"), json::array({w, h}));
  }
  // 0 x 0: the size from before the first switch.
  EXPECT_EQ(ok("set_zivara_display_resolution", target_args({{"width", 0}, {"height", 0}})), "1920x1080");
  EXPECT_EQ(screen_dimensions(), "1920x1080");
  // Larger than the X screen may become: the host says so and nothing changes.
  EXPECT_EQ(error_of("set_zivara_display_resolution", target_args({{"width", 2560}, {"height", 1440}})),
            "set_display_resolution_failed: xrandr 不支持切换至 2560×1440: the X screen can be at most 1920x1080; "
            "choose a smaller resolution");
  EXPECT_EQ(screen_dimensions(), "1920x1080");
}

TEST_F(TargetCommands, VirtualDisplayIsAddedBesideTheScreenAndRemoved) {
  const std::vector<std::string> alone{"screen 1920x1080+0+0"};
  ASSERT_EQ(x_monitors(), alone);
  // The screen already has its largest size: no room beside it.
  EXPECT_EQ(error_of("create_zivara_virtual_display", {{"hostId", host_id_}, {"width", 800}, {"height", 600}}),
            "create_virtual_display_failed: VIRTUAL_DISPLAY_NO_ROOM: the X screen can grow to at most 1920x1080, "
            "and a 800x600 display beside the others needs 2720x1080; lower a display's resolution or ask for a "
            "smaller one");
  EXPECT_EQ(x_monitors(), alone);

  ASSERT_EQ(ok("set_zivara_display_resolution", target_args({{"width", 1024}, {"height", 768}})), "1024x768");
  // Below the host's smallest virtual display: raised to 800 x 600.
  const json added =
      ok("create_zivara_virtual_display", {{"hostId", host_id_}, {"width", 640}, {"height", 480}, {"name", "Side"}});
  ASSERT_EQ(added.size(), 2u) << added;
  EXPECT_EQ(added.at(1).at("resolution"), json::array({800, 600}));
  EXPECT_EQ(added.at(1).at("capabilities").at("desktop").at("is_virtual"), true) << added;
  EXPECT_EQ(added.at(0).at("capabilities").at("desktop").at("is_virtual"), false) << added;
  EXPECT_EQ(ids(added), std::vector<std::string>({desktop_target(), added.at(1).at("id").get<std::string>()}));
  std::vector<std::string> cached;
  for (const auto& t : client_->cached_targets()) cached.push_back(t.id);
  EXPECT_EQ(cached, ids(added)) << "the answer is the client's cached list";
  EXPECT_EQ(x_monitors(), (std::vector<std::string>{"VIRTUAL-WEVI-1 800x600+1024+0", "screen 1024x768+0+0"}));
  EXPECT_EQ(screen_dimensions(), "1824x768");
  // The new display is a target of its own: a picture of its size.
  const json url =
      ok("capture_target_thumbnail", {{"hostId", host_id_}, {"targetId", added.at(1).at("id")}, {"maxWidth", 400}});
  const auto png = wevi_zivara::ws::base64_decode(url.get<std::string>().substr(std::strlen("data:image/png;base64,")));
  ASSERT_TRUE(png);
  EXPECT_EQ(decode_png(*png).height, 300u);

  const json left = ok("remove_zivara_virtual_display", {{"hostId", host_id_}, {"targetId", added.at(1).at("id")}});
  EXPECT_EQ(ids(left), std::vector<std::string>{desktop_target()});
  EXPECT_EQ(x_monitors(), std::vector<std::string>{"screen 1024x768+0+0"});
  EXPECT_EQ(screen_dimensions(), "1024x768");
}

// The host gives its screen back when its last controller leaves: the size from before the
// first switch, and no virtual display.
TEST_F(TargetCommands, ScreenIsGivenBackWhenTheLastControllerLeaves) {
  ASSERT_EQ(ok("set_zivara_display_resolution", target_args({{"width", 1024}, {"height", 768}})), "1024x768");
  ASSERT_EQ(ok("create_zivara_virtual_display", {{"hostId", host_id_}, {"width", 800}, {"height", 600}}).size(), 2u);
  ASSERT_EQ(screen_dimensions(), "1824x768");
  client_->disconnect();
  const std::vector<std::string> alone{"screen 1920x1080+0+0"};
  EXPECT_TRUE(wait_until([&] { return screen_dimensions() == "1920x1080" && x_monitors() == alone; }))
      << screen_dimensions() << " " << testing::PrintToString(x_monitors());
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
      {"list_zivara_apps", {{"hostId", "nope"}, {"targetId", "t"}}, "host 'nope' is not connected"},
      {"capture_target_thumbnail", {{"hostId", "nope"}, {"targetId", "t"}}, "host 'nope' is not connected"},
      {"set_zivara_display_resolution",
       {{"hostId", "nope"}, {"targetId", "t"}, {"width", 800}, {"height", 600}},
       "host 'nope' is not connected"},
      {"create_zivara_virtual_display",
       {{"hostId", "nope"}, {"width", 800}, {"height", 600}},
       "host 'nope' is not connected"},
      {"remove_zivara_virtual_display", {{"hostId", "nope"}, {"targetId", "t"}}, "host 'nope' is not connected"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.text) << c.command << " " << c.args;
}

}  // namespace
