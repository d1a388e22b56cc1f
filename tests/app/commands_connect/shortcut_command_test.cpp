// register_desktop_app_shortcut through the dispatcher: the launcher written
// into the user's application menu (read back and accepted by
// desktop-file-validate) beside the web clip page, in one answer; a request
// the JSON reader refuses and a missing home folder as error texts.
#include "connect_test.hpp"
#include "proto/json/record.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "zivara/shortcut/shortcut_text.hpp"

namespace {

using namespace wevi_test::connect_commands;

json request() {
  return {{"app_name", "Game"},
          {"launch_uri",
           {{"host", "wcremote-1"},
            {"target", "display-0"},
            {"package_name", "com.example.game"},
            {"orientation", "landscape"},
            {"standalone", true},
            {"title", "Game"},
            {"addr", nullptr}}},
          {"destination", "applications"},
          {"icon_data_url", "data:image/png;base64,iVBORw0KGgo="},
          {"host_label", "Lab"}};
}

class ShortcutCommand : public StageTest {};

TEST_F(ShortcutCommand, LauncherAndWebClipInOneAnswer) {
  const auto answer = stage.call("register_desktop_app_shortcut", {{"req", request()}});
  const json made = ok(answer);
  ASSERT_TRUE(made.is_array() && made.size() == 2) << answer.text;
  const json& artifact = made[0];
  const std::string path = artifact.at("path");
  const auto apps = stage.root() / "home/.local/share/applications";
  EXPECT_EQ(path, (apps / "wevi-remote-wcremote-1-display-0-com-example-game.desktop").string());
  EXPECT_EQ(artifact.at("platform"), "linux");
  EXPECT_EQ(artifact.at("app_user_model_id"), "com.wevi.remote.wcremote-1-display-0-com-example-game");
  const std::string link = artifact.at("launch_url");
  EXPECT_EQ(link,
            "weviremote://launch?host=wcremote-1&target=display-0&pkg=com.example.game&standalone=1"
            "&orientation=landscape&title=Game");
  const std::string text = wevi_test::read_file(path).value_or("");
  EXPECT_NE(text.find("\nName=Game (Lab)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=xdg-open " + wevi_zivara::shortcut::desktop_exec_argument(link) + "\n"),
            std::string::npos)
      << text;
  const auto req = wevi_proto::json::read_text<wevi_proto::url::ZivaraShortcutRequest>(request().dump());
  ASSERT_TRUE(req);
  EXPECT_EQ(made[1], wevi_zivara::shortcut::build_ios_webclip_html(*req));
  EXPECT_NE(made[1].get<std::string>().find("<title>Game</title>"), std::string::npos);
  EXPECT_NE(made[1].get<std::string>().find("href=\"data:image/png;base64,iVBORw0KGgo=\""), std::string::npos);
  const auto run = wevi_test::run_program({"desktop-file-validate", path}, "");
  if (run.status) EXPECT_EQ(*run.status, 0) << run.out << run.err;
}

TEST_F(ShortcutCommand, RefusalsAsTexts) {
  json bad = request();
  bad.erase("destination");
  EXPECT_EQ(error_of(stage.call("register_desktop_app_shortcut", {{"req", bad}})).find("invalid args `req`"), 0u);
  EXPECT_NE(error_of(stage.call("register_desktop_app_shortcut", {{"req", json::array({"Game"})}}))
                .find("struct ZivaraShortcutRequest with 5 elements"),
            std::string::npos);
  wevi_test::ScopedEnv env;
  env.unset("HOME");
  env.unset("USERPROFILE");
  EXPECT_EQ(error_of(stage.call("register_desktop_app_shortcut", {{"req", request()}})),
            "unable to resolve user home directory");
}

}  // namespace
