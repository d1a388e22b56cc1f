// The clipboard through real xclip and xsel on Xvfb, and through fakes for the order of the
// candidates, Wayland's programs and a writer that never reads.
#include "app/desktop_host/desktop.hpp"
#include "app/desktop_host/tool_box.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host::platform;
using namespace std::chrono_literals;

std::string big_text() {
  std::string text;
  const std::string unit = "Zeile \u00e4\u00f6\u00fc \u4e2d\u6587 \U0001F600 0123456789\n";
  while (text.size() + unit.size() <= kClipboardMaxBytes) text += unit;
  return text;
}

TEST(Clipboard, RealXclipAndXselOnXvfbBothDirections) {
  auto x = wevi_test::Xvfb::start();
  ASSERT_TRUE(x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  struct Tools {
    const char* writer;
    const char* reader;
  };
  // Each tool alone on PATH, then writing with one and reading with the other.
  const std::initializer_list<std::string_view> kXclip = {"xclip"}, kXsel = {"xsel"}, kBoth = {"xclip", "xsel"};
  const std::initializer_list<std::string_view>* sets[] = {&kXclip, &kXsel, &kBoth};
  const std::string texts[] = {"plain ASCII text", "UTF-8: \u00fcber \u4e2d\u6587 \U0001F600\nsecond line\n",
                               big_text()};
  for (const auto* set : sets) {
    wevi_test::ToolBox box(*set);
    HostEnv env = box.env();
    env.set("DISPLAY", x->display());
    LinuxDesktop d(env);
    // A 4 MiB selection takes a while to pass through the X server on a busy machine: the
    // limits are set generously here (the defaults are for a desktop in use, not a load test).
    // The exit window too: a writer not yet seen exiting by its end counts as the owner, and
    // its write returns before the copy it forks has claimed the selection (a read then found
    // none, at a check's busy start).
    d.clipboard_times = {20s, 20s, 20s, 20s};
    for (const std::string& text : texts) {
      // xsel hands a 4 MiB selection over slowly (seconds even when idle); with both tools the
      // read goes to xclip, so 4 MiB written by xsel is still covered.
      if (set == &kXsel && text.size() > 1024 * 1024) continue;
      SCOPED_TRACE(std::string(set->begin()[0]) + " " + std::to_string(text.size()));
      const auto set = d.set_clipboard(text);
      ASSERT_TRUE(set) << set.error();
      // The owner keeps serving the selection: the very next read gets the text exactly.
      const auto got = d.get_clipboard();
      EXPECT_TRUE(got && *got == text) << (got ? "size " + std::to_string(got->size()) : got.error());
    }
  }
  // Written by xsel, read by xclip (the first read candidate).
  wevi_test::ToolBox xsel_only({"xsel"}), both({"xclip", "xsel"});
  HostEnv writer_env = xsel_only.env(), reader_env = both.env();
  writer_env.set("DISPLAY", x->display());
  reader_env.set("DISPLAY", x->display());
  ASSERT_TRUE(LinuxDesktop(writer_env).set_clipboard("from xsel"));
  EXPECT_TRUE(wevi_test::wait_until([&] { return LinuxDesktop(reader_env).get_clipboard() == "from xsel"; }));
}

// xclip and xsel exit before the background copy of themselves that keeps the text has
// claimed the selection. This writer exaggerates that gap: it keeps the text, exits, and
// hands it to the real xclip two seconds later (longer than a read takes on a busy
// machine); a write still returns only once the text can be read.
TEST(Clipboard, WriteReturnsOnceTheTextCanBeRead) {
  auto x = wevi_test::Xvfb::start();
  ASSERT_TRUE(x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  const std::string real = "/usr/bin/xclip";
  ASSERT_TRUE(std::filesystem::exists(real));
  wevi_test::ToolBox box;
  const std::string kept = box.file("kept").string();
  box.script("xclip", "if [ \"$3\" != -i ]; then exec " + real + " \"$@\"; fi\n" +  //
                          "cat > '" + kept + "'\n" +                                //
                          "(sleep 2; exec " + real + " \"$@\" < '" + kept + "') &");
  HostEnv env = box.env();
  env.set("DISPLAY", x->display());
  LinuxDesktop d(env);
  // The writer's shell exits at once but may take longer than the 800 ms exit window to be
  // seen exiting on a busy machine, and a writer still running counts as the clipboard's
  // owner (nothing to wait for): every window is generous here.
  d.clipboard_times = {20s, 20s, 20s, 20s};
  for (const std::string text : {"first", "second, replacing the first"}) {
    ASSERT_TRUE(d.set_clipboard(text));
    EXPECT_EQ(d.get_clipboard(), text);
  }
}

TEST(Clipboard, TooLongTextIsRefusedWithTheExactText) {
  wevi_test::ToolBox box;
  box.logging_script("xclip", "cat > /dev/null");
  HostEnv env = box.env();
  env.set("DISPLAY", ":65003");
  LinuxDesktop d(env);
  EXPECT_EQ(d.set_clipboard(std::string(kClipboardMaxBytes + 1, 'a')),
            std::unexpected<std::string>("INVALID_ARGUMENT: clipboard text exceeds 4194304 bytes"));
  EXPECT_EQ(box.log(), "");
  EXPECT_TRUE(d.set_clipboard(std::string(kClipboardMaxBytes, 'a')));
}

TEST(Clipboard, CandidateOrderAndFallbacks) {
  struct Case {
    const char* name;
    std::vector<std::string> vars;
    std::vector<const char*> fakes;  // programs on PATH, each logging and failing
    std::string expected_log;
  };
  const Case cases[] = {
      {"wayland_without_wl_paste",
       {"WAYLAND_DISPLAY=wayland-0"},
       {"xclip", "xsel"},
       "xclip -selection clipboard -o\nxsel --clipboard --output\n"},
      {"display_with_blank_wayland",
       {"DISPLAY=:1", "WAYLAND_DISPLAY=   "},
       {"xclip", "xsel", "wl-paste"},
       "xclip -selection clipboard -o\nxsel --clipboard --output\nwl-paste --no-newline\n"},
      {"wayland_order",
       {"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:1"},
       {"xclip", "xsel", "wl-paste"},
       "wl-paste --no-newline --type text/plain;charset=utf-8\nwl-paste --no-newline\nxclip -selection clipboard "
       "-o\nxsel --clipboard --output\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wevi_test::ToolBox box;
    for (const char* f : c.fakes) box.logging_script(f, "exit 1");
    HostEnv env = box.env();
    for (const std::string& v : c.vars) env.variables.push_back(v);
    EXPECT_EQ(LinuxDesktop(env).get_clipboard(),
              std::unexpected<std::string>("CAPABILITY_UNSUPPORTED: install wl-clipboard (Wayland) or xclip / xsel "
                                           "(X11) to read Linux clipboard"));
    EXPECT_EQ(box.log(), c.expected_log);
  }
  wevi_test::ToolBox none;
  EXPECT_EQ(LinuxDesktop(none.env()).get_clipboard(),
            std::unexpected<std::string>("CAPABILITY_UNSUPPORTED: no active Linux X11 or Wayland display session"));
  EXPECT_EQ(LinuxDesktop(none.env()).set_clipboard("x"),
            std::unexpected<std::string>("CAPABILITY_UNSUPPORTED: no active Linux X11 or Wayland display session"));
}

TEST(Clipboard, WaylandFakesEmptyTextAndAStuckWriter) {
  wevi_test::ToolBox box;
  const std::string store = box.file("store").string();
  box.logging_script("wl-paste", "exit 1");  // the typed read fails, the plain one answers
  box.script("wl-paste-ok", "");
  box.logging_script("wl-copy", "sleep 60");                       // never reads its input
  box.logging_script("xclip", "cat > '" + store + "'; sleep 60");  // takes the text, stays as owner
  HostEnv env = box.env();
  env.set("WAYLAND_DISPLAY", "wayland-0");
  LinuxDesktop d(env);

  const std::string text(2 * 1024 * 1024, 'w');  // more than a socket buffer holds
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.set_clipboard(text));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(box.log(), "wl-copy\nxclip -selection clipboard -i\n");
  EXPECT_TRUE(wevi_test::read_file(store) == text);

  // An empty text closes the input at once; the program exiting 0 is success.
  std::filesystem::remove(box.bin() / "wl-copy");
  box.script("xclip", "cat > '" + store + "'");
  ASSERT_TRUE(d.set_clipboard(""));
  EXPECT_EQ(wevi_test::read_file(store), "");

  // Reads: an empty output is the empty text, not a failure.
  box.script("wl-paste", "if [ \"$#\" = 1 ]; then exit 0; fi; exit 1");
  EXPECT_EQ(d.get_clipboard(), "");
  box.script("wl-paste", "printf 'as  written \\n'");
  EXPECT_EQ(d.get_clipboard(), "as  written \n");
}

}  // namespace
