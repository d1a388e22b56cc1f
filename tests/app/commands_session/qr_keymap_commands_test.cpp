// The two commands that need no host, through the dispatcher: the QR frame answer (no
// decoder: null for every frame, argument types still checked) and the built-in keymap
// profiles with their cleaned package names and exact refusals.
#include <future>

#include "app/commands/adapters.hpp"
#include "app/commands/session/terminal_target_install.hpp"
#include "app/ipc/dispatcher.hpp"
#include "zivara/rt/runtime.hpp"

namespace {

using nlohmann::json;
namespace ipc = wevi_zivara_app_lib::ipc;
namespace cmd = wevi_zivara_app_lib::commands;

class HostlessCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cmd::install_state_adapters(dispatcher_, {runtime_.executor(), nullptr, nullptr}));
    ASSERT_TRUE(cmd::install_session_terminal_target_commands(dispatcher_));
  }
  ipc::Answer invoke(std::string name, const json& args) {
    auto answer = std::make_shared<std::promise<ipc::Answer>>();
    auto got = answer->get_future();
    ipc::Invoke inv;
    inv.command = std::move(name);
    inv.payload = ipc::Payload::from_json(args.dump());
    inv.reply = ipc::Reply([answer](ipc::Answer a) { answer->set_value(std::move(a)); });
    EXPECT_TRUE(dispatcher_.dispatch(inv));
    if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return ipc::Answer::error("no answer");
    return got.get();
  }

  wevi_zivara::rt::Runtime runtime_{1};
  ipc::Dispatcher dispatcher_{runtime_.executor()};
};

TEST_F(HostlessCommands, QrFramesHoldNoCodeTheApplicationCanRead) {
  const json frames[] = {
      {{"width", 2}, {"height", 1}, {"rgbaBase64", "AAAA/wAAAP8="}},
      {{"width", 0}, {"height", 0}, {"rgbaBase64", ""}},
      {{"width", 4294967295u}, {"height", 7}, {"rgbaBase64", "not base64 at all *"}},
  };
  for (const json& f : frames) {
    const auto a = invoke("decode_qr_rgba_frame", f);
    EXPECT_EQ(a.kind, ipc::Answer::Kind::Json) << a.text;
    EXPECT_EQ(a.text, "null") << f;
  }
  const std::pair<json, std::string> refused[] = {
      {{{"width", -1}, {"height", 1}, {"rgbaBase64", ""}},
       "invalid args `width` for command `decode_qr_rgba_frame`: invalid value: integer `-1`, expected u32"},
      {{{"width", 1}, {"height", 4294967296u}, {"rgbaBase64", ""}},
       "invalid args `height` for command `decode_qr_rgba_frame`: invalid value: integer `4294967296`, expected u32"},
      {{{"width", 1}, {"height", 1.5}, {"rgbaBase64", ""}},
       "invalid args `height` for command `decode_qr_rgba_frame`: invalid type: floating point `1.5`, expected u32"},
      {{{"width", 1}, {"height", 1}, {"rgbaBase64", 5}},
       "invalid args `rgbaBase64` for command `decode_qr_rgba_frame`: invalid type: integer `5`, expected a string"},
      {{{"width", 1}, {"height", 1}},
       "invalid args `rgbaBase64` for command `decode_qr_rgba_frame`: command decode_qr_rgba_frame missing required "
       "key rgbaBase64"},
  };
  for (const auto& [args, text] : refused) {
    const auto a = invoke("decode_qr_rgba_frame", args);
    EXPECT_EQ(a.kind, ipc::Answer::Kind::Error) << args;
    EXPECT_EQ(a.text, text) << args;
  }
}

TEST_F(HostlessCommands, KeymapProfilesForACleanedPackageName) {
  const auto fps = invoke("get_builtin_keymap_profile", {{"presetId", "fps"}, {"packageName", "  com.game.x /more"}});
  ASSERT_EQ(fps.kind, ipc::Answer::Kind::Json) << fps.text;
  const json profile = json::parse(fps.text);
  EXPECT_EQ(profile.at("package_name"), "com.game.x");
  EXPECT_FALSE(profile.at("bindings").empty());
  EXPECT_TRUE(fps.text.starts_with(R"({"schema_version":)")) << fps.text;

  const std::string unknown = "; known ids: open_world, moba, fps, card, idle";
  const std::tuple<std::string, std::string, std::string> refused[] = {
      {"FPS", "com.game.x", "Invalid VM configuration: unknown builtin profile \"FPS\"" + unknown},
      {" fps", "com.game.x", "Invalid VM configuration: unknown builtin profile \" fps\"" + unknown},
      {"chess\n", ".bad name", "Invalid VM configuration: unknown builtin profile \"chess\\n\"" + unknown},
      {"moba", "   ", "Invalid VM configuration: package name must not be empty"},
      {"moba", "/com.game.x", "Invalid VM configuration: package name must not be empty"},
      {"card", " com.my game ",
       "Invalid VM configuration: package name \" com.my game \" may only contain ASCII letters, digits, '.', '_' "
       "and '-'"},
      {"idle", ".com.game", "Invalid VM configuration: package name \".com.game\" must not start or end with '.'"},
      {"open_world", "com.game./x",
       "Invalid VM configuration: package name \"com.game./x\" must not start or end with '.'"},
  };
  for (const auto& [preset, package, text] : refused) {
    const auto a = invoke("get_builtin_keymap_profile", {{"presetId", preset}, {"packageName", package}});
    EXPECT_EQ(a.kind, ipc::Answer::Kind::Error) << preset << " / " << package;
    EXPECT_EQ(a.text, text);
  }
}

}  // namespace
