// One-shot commands and pasted images on our host through the dispatcher: exit code and
// both outputs, a command stopped at its time-out, the reply waits; a pasted image staged,
// placed in the paste folder of the host's home (checked with sha256sum) and unstaged;
// the paste's name rules and its refusals, which leave nothing behind.
#include <sys/stat.h>

#include "app/commands/session/exec_commands.hpp"
#include "support/run_program.hpp"
#include "support/session_fixture.hpp"
#include "zivara/client/remote_ops.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace {

using namespace wevi_test;
namespace fs = std::filesystem;

TEST(ExecReplyWait, SecondsOfTheTimeOutWithinTwoAndThreeHundredAndTwoPlusEight) {
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {500, 10}, {2'999, 10}, {60'000, 68}, {302'000, 310}, {1'000'000, 310}, {std::nullopt, 38},
  };
  for (const auto& [timeout_ms, secs] : cases)
    EXPECT_EQ(wevi_zivara::client::exec_reply_wait_secs(timeout_ms), secs) << timeout_ms.value_or(0);
}

TEST(PastedImageExtension, KnownImageExtensionsKeepTheirCaseElsePng) {
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {"screen.JPG", "JPG"}, {"Shot.PNG", "PNG"},   {"dir/a.b.webp", "webp"}, {"x.jpeg", "jpeg"},
      {"anim.GiF", "GiF"},   {"notes.txt", "png"},  {".png", "png"},          {"dir/.gif", "png"},
      {"..", "png"},         {"noext", "png"},      {"trailing.", "png"},     {"a.png/b", "png"},
      {"", "png"},           {std::nullopt, "png"}, {"bad.\xff\xfe", "png"},  {"dir.gif/x.jpg", "jpg"},
  };
  for (const auto& [name, ext] : cases)
    EXPECT_EQ(cmd::pasted_image_extension(name), ext) << (name ? std::string(*name) : "(none)");
}

TEST(PastePathForShell, HomeRelativeForTheRemoteShell) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"/Downloads/WeviShare/.wevi-paste/p.png", "linux", "~/Downloads/WeviShare/.wevi-paste/p.png"},
      {"/Downloads/WeviShare/.wevi-paste/p.png", "macos", "~/Downloads/WeviShare/.wevi-paste/p.png"},
      {"/Downloads/WeviShare/.wevi-paste/p.png", "Windows", "%USERPROFILE%\\Downloads\\WeviShare\\.wevi-paste\\p.png"},
      {"/Downloads/a/b.png", "Linux", "~/Downloads/a/b.png"},
      {"/Downloads/a.png", "winnt", "%USERPROFILE%\\Downloads\\a.png"},
      {"/sdcard/Download/p.png", "Windows", "/sdcard/Download/p.png"},
      {"/Downloads", "linux", "/Downloads"},
      {"C:/x.png", "windows", "C:/x.png"},
  };
  for (const auto& [placed, platform, want] : cases)
    EXPECT_EQ(cmd::paste_path_for_shell(placed, platform), want) << placed << " on " << platform;
}

class ExecPasteCommands : public SessionFixture {
 protected:
  json exec_args(std::string command, json extra = json::object()) {
    json a{{"hostId", host_id_}, {"targetId", desktop_target()}, {"command", std::move(command)}};
    a.update(extra);
    return a;
  }
  json paste_args(const std::string& b64, json extra = json::object()) {
    json a{{"hostId", host_id_}, {"targetId", desktop_target()}, {"imageBase64", b64}};
    a.update(extra);
    return a;
  }
  fs::path staging() const { return cmd::paste_staging_dir(data_dir()); }
  fs::path host_paste_dir() const { return host_->home() / "Downloads" / "WeviShare" / ".wevi-paste"; }
  // The files in a folder (none when it is not there).
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
  }
  static std::string sha256_of(const fs::path& file) {
    const auto r = run_program({"sha256sum", file.string()}, "");
    return r.status == 0 ? r.out.substr(0, 64) : "sha256sum failed: " + r.err;
  }
  // The placed file for the returned path "~/Downloads/...".
  fs::path placed_file(const std::string& shell_path) const {
    EXPECT_TRUE(shell_path.starts_with("~/Downloads/WeviShare/.wevi-paste/wevi-paste-")) << shell_path;
    return host_->home() / shell_path.substr(2);
  }
};

TEST_F(ExecPasteCommands, ExitCodeAndBothOutputs) {
  const json out = ok("exec_zivara_command", exec_args("echo out_$((6*7)); echo err >&2; exit 4"));
  EXPECT_EQ(out.at("exit_code"), 4);
  EXPECT_EQ(out.at("timed_out"), false);
  EXPECT_EQ(out.at("stdout"), "out_42\n");
  EXPECT_EQ(out.at("stderr"), "err\n");
  EXPECT_EQ(out.at("truncated"), false);
  EXPECT_TRUE(out.at("duration_ms").is_number_unsigned());
  // The keys in their order.
  const auto answer = invoke("exec_zivara_command", exec_args("true"));
  EXPECT_TRUE(answer.text.starts_with(R"({"exit_code":0,"timed_out":false,"stdout":"","stderr":"","truncated":false,)"
                                      R"("duration_ms":)"))
      << answer.text;

  // The working directory and shell are the host's to use.
  const json cwd = ok("exec_zivara_command", exec_args("pwd", {{"cwd", "/tmp"}, {"shell", "/bin/sh"}}));
  EXPECT_EQ(cwd.at("stdout"), "/tmp\n");
}

TEST_F(ExecPasteCommands, CommandStoppedAtItsTimeOutIsNoFailure) {
  const auto started = std::chrono::steady_clock::now();
  const json out = ok("exec_zivara_command", exec_args("echo begun; sleep 30", {{"timeoutMs", 500}}));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(out.at("timed_out"), true) << out;
  EXPECT_EQ(out.at("stdout"), "begun\n");
  // The host stops it after 500 ms; the reply is awaited at most 10 s.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GE(out.at("duration_ms").get<std::uint64_t>(), 400u);
}

TEST_F(ExecPasteCommands, PastedImageIsPlacedOnTheHostAndUnstaged) {
  std::string image(70'000, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + 7);
  write_file(tmp_.path() / "image.jpg", image);
  // Line breaks inside the text are accepted.
  std::string b64 = wevi_zivara::ws::base64_encode(image);
  for (std::size_t at = 76; at < b64.size(); at += 77) b64.insert(at, "\n");

  const json placed = ok("paste_image_to_zivara_terminal", paste_args(b64, {{"fileName", "shots/screen.JPG"}}));
  ASSERT_TRUE(placed.is_string());
  const std::string path = placed;
  EXPECT_TRUE(path.ends_with(".JPG")) << path;
  const fs::path file = placed_file(path);
  EXPECT_EQ(sha256_of(file), sha256_of(tmp_.path() / "image.jpg"));
  // The staging folder stays, private and empty.
  struct stat st{};
  ASSERT_EQ(::stat(staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(names_in(staging()).empty());

  // Two pastes never share a name; without a known extension the image is a PNG.
  const std::string second = ok("paste_image_to_zivara_terminal", paste_args(b64, {{"fileName", "notes.txt"}}));
  const std::string third = ok("paste_image_to_zivara_terminal", paste_args(b64));
  EXPECT_TRUE(second.ends_with(".png") && third.ends_with(".png")) << second << " " << third;
  EXPECT_NE(second, third);
  EXPECT_EQ(sha256_of(placed_file(third)), sha256_of(tmp_.path() / "image.jpg"));
  EXPECT_EQ(names_in(host_paste_dir()).size(), 3u);
  EXPECT_TRUE(names_in(staging()).empty());
}

TEST_F(ExecPasteCommands, LargestImageIsAcceptedOneByteMoreIsRefused) {
  const std::string largest(cmd::kMaxPastedImageBytes, 'x');
  const std::string placed = ok("paste_image_to_zivara_terminal", paste_args(wevi_zivara::ws::base64_encode(largest)));
  EXPECT_EQ(fs::file_size(placed_file(placed)), cmd::kMaxPastedImageBytes);
  EXPECT_TRUE(names_in(staging()).empty());
}

TEST_F(ExecPasteCommands, RefusedPastesLeaveNothingBehind) {
  const std::string too_big(cmd::kMaxPastedImageBytes + 1, 'x');
  struct Case {
    json args;
    std::string text;
  };
  const Case cases[] = {
      {paste_args(wevi_zivara::ws::base64_encode(too_big)), "pasted image must be between 1 B and 24 MiB"},
      {paste_args(""), "pasted image must be between 1 B and 24 MiB"},
      {paste_args("==\n"), "pasted image must be between 1 B and 24 MiB"},
      {paste_args("iVBO*w0K"), "invalid base64 image data"},
      {paste_args("*"), "invalid base64 image data"},
      {{{"hostId", "nope"}, {"targetId", "t"}, {"imageBase64", "*"}}, "host 'nope' is not connected"},
      {{{"hostId", host_id_}, {"targetId", desktop_target()}},
       "invalid args `imageBase64` for command `paste_image_to_zivara_terminal`: command "
       "paste_image_to_zivara_terminal missing required key imageBase64"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of("paste_image_to_zivara_terminal", c.args), c.text) << c.args.dump().substr(0, 200);
  // Refused before anything was written.
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(names_in(host_paste_dir()).empty());
}

TEST_F(ExecPasteCommands, SessionEndingWhileTheCommandRunsIsTheClientsText) {
  auto answer = std::make_shared<std::promise<ipc::Answer>>();
  auto got = answer->get_future();
  ipc::Invoke inv;
  inv.command = "exec_zivara_command";
  inv.payload = ipc::Payload::from_json(exec_args("echo started; sleep 30").dump());
  inv.reply = ipc::Reply([answer](ipc::Answer a) { answer->set_value(std::move(a)); });
  ASSERT_TRUE(dispatcher_.dispatch(inv));
  ASSERT_TRUE(wait_until([&] { return client_->pending_calls() == 1; }));
  client_->disconnect();
  ASSERT_EQ(got.wait_for(kAnswerLimit), std::future_status::ready);
  const auto a = got.get();
  EXPECT_EQ(a.kind, ipc::Answer::Kind::Error);
  EXPECT_EQ(a.text, "zivara connection closed while awaiting RPC");
}

TEST_F(ExecPasteCommands, LookupAndArgumentTexts) {
  EXPECT_EQ(error_of("exec_zivara_command", {{"hostId", "nope"}, {"targetId", "t"}, {"command", "true"}}),
            "host 'nope' is not connected");
  EXPECT_EQ(error_of("exec_zivara_command", {{"hostId", host_id_}, {"targetId", "t"}}),
            "invalid args `command` for command `exec_zivara_command`: command exec_zivara_command missing "
            "required key command");
}

}  // namespace
