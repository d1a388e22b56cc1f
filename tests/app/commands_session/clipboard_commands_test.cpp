// Clipboards through the commands: this computer's (its own private X screen, real xclip)
// and our host's (its screen, its own clipboard programs), text carried both ways unchanged;
// the platform's time limit against a clipboard program that hangs; no display session; and
// a host whose clipboard program hangs, which the client gives up on after 5 s; the host's
// automatic clipboard switched on and off, seen in the text it pushes to the live metadata.
#include "app/desktop_host/tool_box.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace wevi_test;
using namespace std::chrono_literals;
namespace platform = wevi_zivara_app_lib::desktop_host::platform;

// A clipboard program that neither reads, writes nor ends while its tool box exists (so
// none outlives the test that made it).
constexpr std::string_view kHangingTool = "while [ -e \"$0\" ]; do sleep 0.1; done";

constexpr std::string_view kNoReader =
    "CAPABILITY_UNSUPPORTED: install wl-clipboard (Wayland) or xclip / xsel (X11) to read Linux clipboard";
constexpr std::string_view kNoWriter =
    "CAPABILITY_UNSUPPORTED: install wl-clipboard (Wayland) or xclip / xsel (X11) to write Linux clipboard";
constexpr std::string_view kNoSession = "CAPABILITY_UNSUPPORTED: no active Linux X11 or Wayland display session";

// The clipboard of an X display as xclip reads and writes it, apart from the code under test.
std::string xclip_read(const std::string& display) {
  ScopedEnv env;
  env.set("DISPLAY", display);
  return run_program({"xclip", "-selection", "clipboard", "-o"}, "").out;
}
bool xclip_write(const std::string& display, std::string_view text) {
  ScopedEnv env;
  env.set("DISPLAY", display);
  return run_program({"xclip", "-selection", "clipboard", "-i"}, text).status == 0;
}

class ClipboardCommands : public SessionFixture {
 protected:
  // This computer's desktop on its own screen with the real xclip; the limits generous, for a
  // busy machine (the defaults have a test of their own).
  void use_real_local_clipboard() {
    HostEnv env = tools_.env();
    env.set("DISPLAY", local_display());
    use_local_desktop(std::move(env)).clipboard_times = {20s, 20s, 20s, 20s};
  }
  using HostEnv = platform::HostEnv;
  json target_args(json extra = json::object()) {
    json a{{"hostId", host_id_}, {"targetId", desktop_target()}};
    a.update(extra);
    return a;
  }

  ToolBox tools_{{"xclip"}};
};

TEST_F(ClipboardCommands, TextGoesBothWaysUnchanged) {
  use_real_local_clipboard();
  const std::string to_host = "local \u2192 host: \u526a\u8d34\u677f \U0001F4CB\n  second line\t";
  EXPECT_EQ(ok("write_local_clipboard_text", {{"text", to_host}}), json());
  EXPECT_EQ(xclip_read(local_display()), to_host);
  const json local = ok("read_local_clipboard_text");
  ASSERT_EQ(local, to_host);
  EXPECT_EQ(ok("set_zivara_clipboard", target_args({{"text", local}})), json());
  EXPECT_TRUE(wait_until([&] { return xclip_read(screen_->display()) == to_host; })) << "on the host's screen";
  EXPECT_EQ(ok("get_zivara_clipboard", target_args()), to_host);

  const std::string to_local = "host \u2192 local: Zwischenablage";
  ASSERT_TRUE(xclip_write(screen_->display(), to_local));
  json remote;
  ASSERT_TRUE(wait_until([&] {
    remote = ok("get_zivara_clipboard", target_args());
    return remote == to_local;
  })) << remote.dump();
  EXPECT_EQ(ok("write_local_clipboard_text", {{"text", remote}}), json());
  EXPECT_EQ(xclip_read(local_display()), to_local);
  EXPECT_EQ(xclip_read(screen_->display()), to_local) << "the host's own clipboard is left alone";

  // An empty text is text like any other.
  EXPECT_EQ(ok("write_local_clipboard_text", {{"text", ""}}), json());
  EXPECT_EQ(ok("read_local_clipboard_text"), "");
  EXPECT_EQ(ok("set_zivara_clipboard", target_args({{"text", ""}})), json());
  EXPECT_EQ(ok("get_zivara_clipboard", target_args()), "");
}

TEST_F(ClipboardCommands, UnknownHostIsRefusedByTheLookup) {
  EXPECT_EQ(error_of("get_zivara_clipboard", {{"hostId", "nobody"}, {"targetId", "t"}}),
            "host 'nobody' is not connected");
  EXPECT_EQ(error_of("set_zivara_clipboard", {{"hostId", "nobody"}, {"targetId", "t"}, {"text", "secret"}}),
            "host 'nobody' is not connected");
}

// The host's automatic clipboard: off, text copied on the host stays there; on, it arrives
// (once) in the live metadata, the text the host held at switch-on and the controller's own
// write are not sent back; off again, nothing more arrives.
TEST_F(ClipboardCommands, AutomaticClipboardPushesTheHostsCopiesOnlyWhileOn) {
  const json sub{{"hostId", host_id_}, {"targetId", desktop_target()}, {"maxFps", 10}};
  ok("subscribe_zivara_stream", sub);
  std::uint64_t seq = 0;
  // What the host pushed since the last look, if anything, within `wait`.
  const auto pushed_within = [&](std::chrono::milliseconds wait) -> std::optional<std::string> {
    std::optional<std::string> text;
    wait_until(
        [&] {
          const json m = ok("poll_zivara_live_meta", {{"hostId", host_id_}, {"sinceClipboardSeq", seq}});
          seq = m.at("clipboard_seq");
          if (!m.at("clipboard_text").is_null()) text = m.at("clipboard_text").get<std::string>();
          return text.has_value();
        },
        wait);
    return text;
  };
  // Three host polls (1.2 s apart) and a margin: long enough for a push that was coming.
  constexpr auto kQuiet = 4s;

  ASSERT_TRUE(xclip_write(screen_->display(), "copied before the switch"));
  EXPECT_EQ(pushed_within(kQuiet), std::nullopt) << "the switch starts off";

  EXPECT_EQ(ok("set_zivara_auto_clipboard", {{"hostId", host_id_}, {"enabled", true}}), json());
  EXPECT_EQ(pushed_within(kQuiet), std::nullopt) << "the text held at switch-on is taken as synced";
  const std::string copied = "copied on the host 剪贴板";
  ASSERT_TRUE(xclip_write(screen_->display(), copied));
  EXPECT_EQ(pushed_within(kAnswerLimit), copied);
  EXPECT_EQ(pushed_within(kQuiet), std::nullopt) << "pushed once";
  EXPECT_EQ(ok("set_zivara_clipboard", {{"hostId", host_id_}, {"targetId", desktop_target()}, {"text", "ours"}}),
            json());
  EXPECT_EQ(pushed_within(kQuiet), std::nullopt) << "the controller's own write is not echoed";

  EXPECT_EQ(ok("set_zivara_auto_clipboard", {{"hostId", host_id_}, {"enabled", false}}), json());
  ASSERT_TRUE(xclip_write(screen_->display(), "copied after the switch went off"));
  EXPECT_EQ(pushed_within(kQuiet), std::nullopt);
  EXPECT_FALSE(client_->auto_clipboard.load()) << "the client keeps the last switch for a replacement session";
}

TEST_F(ClipboardCommands, AutomaticClipboardOfAHostNotConnected) {
  EXPECT_EQ(error_of("set_zivara_auto_clipboard", {{"hostId", "nobody"}, {"enabled", true}}),
            "host 'nobody' is not connected");
  EXPECT_NE(error_of("set_zivara_auto_clipboard", {{"hostId", host_id_}}).find("invalid args `enabled`"),
            std::string::npos);
}

// A clipboard program that hangs without reading its input or writing anything: the read
// gives up at 850 ms, the write at 800 ms (the text is larger than a pipe holds, so it never
// goes in), each then found to have no working program.
TEST_F(ClipboardCommands, AHangingClipboardProgramMeetsTheTimeLimit) {
  ToolBox hanging;
  hanging.logging_script("xclip", kHangingTool);
  HostEnv env = hanging.env();
  env.set("DISPLAY", local_display());
  use_local_desktop(std::move(env));
  struct Case {
    std::string name;
    json args;
    std::string_view error;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"read_local_clipboard_text", json::object(), kNoReader, 850ms},
      {"write_local_clipboard_text", {{"text", std::string(1 << 20, 'x')}}, kNoWriter, 800ms},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(c.name, c.args), c.error) << c.name;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.limit) << c.name << ": the program had its time";
    EXPECT_LT(took, c.limit + 10s) << c.name << ": and no more";
  }
  EXPECT_EQ(hanging.log(), "xclip -selection clipboard -o\nxclip -selection clipboard -i\n");
}

TEST_F(ClipboardCommands, WithoutADisplaySessionNoProgramRuns) {
  ToolBox box;
  box.logging_script("xclip", "exit 1");
  use_local_desktop(box.env());
  EXPECT_EQ(error_of("read_local_clipboard_text"), kNoSession);
  EXPECT_EQ(error_of("write_local_clipboard_text", {{"text", "x"}}), kNoSession);
  EXPECT_EQ(box.log(), "");
}

TEST_F(ClipboardCommands, OnAWaylandSessionWithoutWlPasteXclipReads) {
  ToolBox box({"xclip"});
  HostEnv env = box.env();
  env.set("DISPLAY", local_display());
  env.set("WAYLAND_DISPLAY", "wayland-wevi-test");
  use_local_desktop(std::move(env)).clipboard_times = {20s, 20s, 20s, 20s};
  ASSERT_TRUE(xclip_write(local_display(), "through xclip"));
  EXPECT_TRUE(wait_until([&] { return ok("read_local_clipboard_text") == "through xclip"; }));
}

// The host's clipboard program hangs; the host waits for it far longer than the client waits
// for the host.
class HangingHostClipboard : public ClipboardCommands {
 protected:
  ChildHostOptions host_options() override {
    hanging_.script("xclip", kHangingTool);
    ChildHostOptions o = SessionFixture::host_options();
    o.env.emplace_back("PATH", hanging_.bin().string() + ":" + std::getenv("PATH"));
    return o;
  }
  ToolBox hanging_;
};

TEST_F(HangingHostClipboard, TheClientGivesUpAfterFiveSeconds) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of("get_zivara_clipboard", target_args()), "zivara RPC timed out");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(client_->is_connected()) << "a late host leaves the session up";
}

}  // namespace
