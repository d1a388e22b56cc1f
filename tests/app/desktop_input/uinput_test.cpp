// The uinput path through the descriptor seam: the injector writes to pipes and the test reads
// the exact event groups (one write each, ending in a SYN). The real device only where
// /dev/uinput exists.
#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/desktop_host/tool_box.hpp"
#include "app/desktop_input/input.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host;
using namespace wevi_zivara_app_lib::desktop_host::platform;
using Packet = wevi_proto::wire::WrpInputPacket;
using Group = std::vector<InputEvent>;

constexpr InputEvent kSyn{EV_SYN, SYN_REPORT, 0};

// Hands out pipes; the test reads what was written to each, group by group (each write() of a
// pipe below PIPE_BUF arrives whole and in order).
class PipeOpener final : public UinputOpener {
 public:
  struct Ends {
    int keyboard = -1, pointer = -1;  // read ends
  };
  explicit PipeOpener(bool with_pointer) : with_pointer_(with_pointer) {}
  ~PipeOpener() override {
    for (const Ends& e : opened)
      for (int fd : {e.keyboard, e.pointer})
        if (fd >= 0) ::close(fd);
  }
  std::optional<UinputFds> open() override {
    int k[2], p[2] = {-1, -1};
    if (::pipe2(k, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    if (with_pointer_ && ::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    opened.push_back({k[0], p[0]});
    return UinputFds{k[1], p[1]};
  }
  std::vector<Ends> opened;

 private:
  bool with_pointer_;
};

// Everything written to a read end so far, as events.
Group drain(int fd) {
  Group events;
  input_event e;
  while (::read(fd, &e, sizeof e) == static_cast<ssize_t>(sizeof e)) events.push_back({e.type, e.code, e.value});
  return events;
}

DesktopMonitorInfo screen(std::uint32_t w, std::uint32_t h, std::int32_t x = 0) {
  DesktopMonitorInfo m;
  m.id = "display-0";
  m.width = w;
  m.height = h;
  m.x = x;
  return m;
}

struct UinputRig {
  explicit UinputRig(bool with_pointer = true) {
    env = box.env();
    env.set("WAYLAND_DISPLAY", "wayland-0");
    env.set("XDG_SESSION_TYPE", "wayland");  // the chain starts with uinput
    build(with_pointer);
  }
  // A new desktop and input over `env` as it is now, the fake programs given time.
  void build(bool with_pointer = true) {
    input.reset();
    auto opener = std::make_unique<PipeOpener>(with_pointer);
    pipes = opener.get();
    desktop = std::make_unique<LinuxDesktop>(env);
    desktop->program_times = wevi_test::generous_program_times();
    desktop->clipboard_times = {wevi_test::kFakeProgramLimit, wevi_test::kFakeProgramLimit,
                                wevi_test::kFakeProgramLimit, wevi_test::kFakeProgramLimit};
    input = std::make_unique<LinuxInput>(*desktop, std::move(opener), &wheel);
  }
  std::expected<void, std::string> send(const Packet& p, const DesktopMonitorInfo& m = screen(1920, 1080)) {
    return input->dispatch_input(m, state, p);
  }
  Group keyboard() { return drain(pipes->opened.back().keyboard); }
  Group pointer() { return drain(pipes->opened.back().pointer); }

  wevi_test::ToolBox box;
  HostEnv env;
  PipeOpener* pipes;
  std::unique_ptr<LinuxDesktop> desktop;
  WheelAccumulator wheel;
  std::unique_ptr<LinuxInput> input;
  DesktopInputState state;
};

TEST(UinputSeam, KeysWithExtraModifiersAndTheirRelease) {
  UinputRig rig;
  ASSERT_TRUE(rig.send(Packet::HidKey{0x04, true, 0x01, 0}));
  EXPECT_EQ(rig.keyboard(), (Group{{EV_KEY, 29, 1}, kSyn, {EV_KEY, 30, 1}, kSyn, {EV_KEY, 29, 0}, kSyn}));
  ASSERT_TRUE(rig.send(Packet::HidKey{0x04, false, 0x01, 0}));
  EXPECT_EQ(rig.keyboard(), (Group{{EV_KEY, 30, 0}, kSyn}));
  // A held modifier is not pressed again.
  ASSERT_TRUE(rig.send(Packet::HidKey{0xE1, true, 0x02, 0}));
  EXPECT_EQ(rig.keyboard(), (Group{{EV_KEY, 42, 1}, kSyn}));
  ASSERT_TRUE(rig.send(Packet::HidKey{0x05, true, 0x02, 0}));
  EXPECT_EQ(rig.keyboard(), (Group{{EV_KEY, 48, 1}, kSyn}));
  // Usages without a code are dropped without error.
  ASSERT_TRUE(rig.send(Packet::HidKey{0x74, true, 0, 0}));
  EXPECT_TRUE(rig.keyboard().empty());
  // Release all: the modifiers in their order (once with the buttons, once more by the
  // modifier release that follows it), then nothing held.
  ASSERT_TRUE(rig.send(Packet::ReleaseAll{}));
  Group release;
  for (std::uint16_t code : {29, 97, 42, 54, 56, 100, 125, 126}) release.push_back({EV_KEY, code, 0});
  release.push_back(kSyn);
  Group twice = release;
  twice.insert(twice.end(), release.begin(), release.end());
  EXPECT_EQ(rig.keyboard(), twice);
  EXPECT_EQ(rig.state.held_modifiers, 0);
}

TEST(UinputSeam, AbsolutePressAtTheSamePlaceIsPrecededByANudge) {
  UinputRig rig;
  ASSERT_TRUE(rig.send(Packet::Pointer{false, 0, 100, 200}));
  EXPECT_EQ(rig.pointer(), (Group{{EV_ABS, ABS_X, 100}, {EV_ABS, ABS_Y, 200}, kSyn}));
  ASSERT_TRUE(rig.send(Packet::Pointer{false, 0x01, 100, 200}));
  EXPECT_EQ(rig.pointer(),
            (Group{{EV_ABS, ABS_X, 101}, kSyn, {EV_ABS, ABS_X, 100}, {EV_ABS, ABS_Y, 200}, {EV_KEY, 0x110, 1}, kSyn}));
  EXPECT_EQ(rig.state.held_buttons, 1);
  EXPECT_TRUE(rig.state.has_position);
  // A relative move that lets go: the absolute device releases the button first.
  ASSERT_TRUE(rig.send(Packet::Pointer{true, 0, 3, 0}));
  EXPECT_EQ(rig.pointer(), (Group{{EV_KEY, 0x110, 0}, kSyn}));
  EXPECT_EQ(rig.keyboard(), (Group{{EV_REL, REL_X, 3}, kSyn}));
  ASSERT_TRUE(rig.send(Packet::Pointer{true, 0x02, 0, -2}));
  EXPECT_EQ(rig.keyboard(), (Group{{EV_REL, REL_Y, -2}, {EV_KEY, 0x111, 1}, kSyn}));
  // Absolute with the right button held on the keyboard device: released there first.
  ASSERT_TRUE(rig.send(Packet::Pointer{false, 0, 5, 5}));
  EXPECT_EQ(rig.keyboard(), (Group{{EV_KEY, 0x111, 0}, kSyn}));
  EXPECT_EQ(rig.pointer(), (Group{{EV_ABS, ABS_X, 5}, {EV_ABS, ABS_Y, 5}, kSyn}));
}

TEST(UinputSeam, WithoutTheAbsoluteDeviceTheKeyboardCarriesPositions) {
  UinputRig rig(false);
  ASSERT_TRUE(rig.send(Packet::Pointer{false, 0x01, 70000, -3}));
  EXPECT_EQ(rig.keyboard(), (Group{{EV_ABS, ABS_X, 65535}, {EV_ABS, ABS_Y, 0}, {EV_KEY, 0x110, 1}, kSyn}));
}

TEST(UinputSeam, TwoMonitorsShareOneAbsoluteRange) {
  UinputRig rig;
  rig.box.logging_script("xrandr",
                         "printf 'Screen 0: minimum 320 x 200, current 3840 x 1080, maximum 16384 x 16384\\n"
                         "HDMI-1 connected primary 1920x1080+0+0 (normal) 527mm x 296mm\\n   1920x1080 60.00*+\\n"
                         "DP-1 connected 1920x1080+1920+0 (normal) 527mm x 296mm\\n   1920x1080 60.00*+\\n'");
  rig.env.set("DISPLAY", ":65020");
  rig.build();
  ASSERT_EQ(rig.desktop->list_monitors().size(), 2u);
  // On X11 uinput comes after XTest, which finds no server at :65020.
  ASSERT_TRUE(rig.send(Packet::Pointer{false, 0, 65535, 0}));
  EXPECT_EQ(rig.pointer(), (Group{{EV_ABS, ABS_X, 32759}, {EV_ABS, ABS_Y, 0}, kSyn}));
}

TEST(UinputSeam, WheelTextAndPasteFallback) {
  UinputRig rig;
  ASSERT_TRUE(rig.send(Packet::Wheel{true, 0, 0.01f}));  // no click: nothing written
  ASSERT_TRUE(rig.send(Packet::Wheel{true, -1, 2}));
  EXPECT_EQ(rig.keyboard(), (Group{{EV_REL, REL_WHEEL, 2}, {EV_REL, REL_HWHEEL, 1}, kSyn}));
  ASSERT_TRUE(rig.send(Packet::TextCommit{"Ok\r\n"}));
  EXPECT_EQ(rig.keyboard(), (Group{{EV_KEY, 42, 1},
                                   kSyn,
                                   {EV_KEY, 24, 1},
                                   kSyn,
                                   {EV_KEY, 24, 0},
                                   kSyn,
                                   {EV_KEY, 42, 0},
                                   kSyn,
                                   {EV_KEY, 37, 1},
                                   kSyn,
                                   {EV_KEY, 37, 0},
                                   kSyn,
                                   {EV_KEY, 28, 1},
                                   kSyn,
                                   {EV_KEY, 28, 0},
                                   kSyn}));
  // A character outside the US map, no wtype: clipboard (wl-copy, text on its standard
  // input; wl-paste reads it back) and Ctrl+V.
  rig.box.logging_script("wl-copy", "cat >> \"$LOG.in\"");
  rig.box.script("wl-paste", "cat \"$LOG.in\"");
  ASSERT_TRUE(rig.send(Packet::TextCommit{"caf\u00e9"}));
  EXPECT_EQ(wevi_test::read_file(rig.box.log_path().string() + ".in").value_or(""), "caf\u00e9");
  EXPECT_EQ(rig.keyboard(),
            (Group{{EV_KEY, 29, 1}, kSyn, {EV_KEY, 47, 1}, kSyn, {EV_KEY, 47, 0}, kSyn, {EV_KEY, 29, 0}, kSyn}));
  EXPECT_EQ(rig.box.log().find("caf"), std::string::npos);
}

TEST(UinputSeam, AFailedWriteRecreatesTheDevicesOnce) {
  ::signal(SIGPIPE, SIG_IGN);  // the broken pipe below must fail the write, not end the test
  UinputRig rig;
  ASSERT_TRUE(rig.send(Packet::HidKey{0x04, true, 0, 0}));
  EXPECT_EQ(rig.pipes->opened.size(), 1u);
  ::close(rig.pipes->opened.back().keyboard);
  rig.pipes->opened.back().keyboard = -1;
  ASSERT_TRUE(rig.send(Packet::HidKey{0x04, false, 0, 0}));
  ASSERT_EQ(rig.pipes->opened.size(), 2u);
  EXPECT_EQ(rig.keyboard(), (Group{{EV_KEY, 30, 0}, kSyn}));
}

TEST(UinputSeam, CombosGoThroughTheEntries) {
  UinputRig rig;
  EXPECT_EQ(rig.input->send_key_combo("ctrl+shift+a").value_or("?"), "sent ctrl+shift+a");
  EXPECT_EQ(rig.keyboard(), (Group{{EV_KEY, 29, 1},
                                   kSyn,
                                   {EV_KEY, 42, 1},
                                   kSyn,
                                   {EV_KEY, 30, 1},
                                   kSyn,
                                   {EV_KEY, 30, 0},
                                   kSyn,
                                   {EV_KEY, 42, 0},
                                   kSyn,
                                   {EV_KEY, 29, 0},
                                   kSyn}));
  EXPECT_EQ(rig.input->send_key_combo("screenshot").value_or("?"), "sent PrintScreen");
  EXPECT_EQ(rig.keyboard(), (Group{{EV_KEY, 99, 1}, kSyn, {EV_KEY, 99, 0}, kSyn}));
}

// Back and the volume keys are taps; lock, with no lock program here, falls
// back to Super+L; wake (no X11 here) and the other actions write no key.
TEST(UinputSeam, NavigationActionsTapTheirKeys) {
  UinputRig rig;
  const auto tap = [](std::uint16_t code) { return Group{{EV_KEY, code, 1}, kSyn, {EV_KEY, code, 0}, kSyn}; };
  const struct {
    std::uint8_t action;
    Group keys;
  } cases[] = {
      {1, tap(1)},
      {4, tap(115)},
      {5, tap(114)},
      {8, {{EV_KEY, 125, 1}, kSyn, {EV_KEY, 38, 1}, kSyn, {EV_KEY, 38, 0}, kSyn, {EV_KEY, 125, 0}, kSyn}},
      {2, {}},
      {3, {}},
      {6, {}},
      {7, {}},
      {200, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(rig.send(Packet::Nav{c.action})) << int{c.action};
    EXPECT_EQ(rig.keyboard(), c.keys) << int{c.action};
  }
}

TEST(UinputSeam, EntriesThatDoNotParseWriteNothing) {
  UinputFds fds;
  int k[2];
  ASSERT_EQ(::pipe2(k, O_NONBLOCK), 0);
  fds.keyboard = k[1];
  LinuxUinputInjector injector(fds);
  const std::vector<std::vector<std::string>> bad = {{"29"}, {"29:x"}, {"x:1"}, {"70000:1"}, {"29:1", "+-3:1"}};
  for (const auto& entries : bad) EXPECT_FALSE(injector.entries(entries)) << entries.back();
  EXPECT_TRUE(drain(k[0]).empty());
  EXPECT_TRUE(injector.entries(std::vector<std::string>{"+29:-5", "29:0"}));
  EXPECT_EQ(drain(k[0]), (Group{{EV_KEY, 29, 1}, kSyn, {EV_KEY, 29, 0}, kSyn}));
  ::close(k[0]);
}

TEST(UinputSeam, DevicesHeldOpenCountAsInputControlWhenTheNodeNoLongerOpens) {
  UinputRig rig;
  rig.env.uinput_devices = {rig.box.file("no-uinput-node")};  // as after the node's access was taken away
  rig.build();
  ASSERT_FALSE(rig.desktop->permission_status().input_control_granted) << "no tool, no node: nothing to inject with";
  ASSERT_TRUE(rig.send(Packet::HidKey{0x04, true, 0, 0}));  // opens the devices
  EXPECT_TRUE(rig.desktop->permission_status().input_control_granted);
  rig.input.reset();  // the injector gone, the probe asks the node again
  EXPECT_FALSE(rig.desktop->permission_status().input_control_granted);
}

TEST(UinputDevice, CreatesBothNamedDevices) {
  if (!std::filesystem::exists("/dev/uinput")) GTEST_SKIP() << "no /dev/uinput";
  HostEnv env;
  auto opener = device_uinput_opener(env);
  auto fds = opener->open();
  ASSERT_TRUE(fds) << "cannot open /dev/uinput";
  LinuxUinputInjector injector(*fds);
  std::ifstream devices("/proc/bus/input/devices");
  const std::string listing((std::istreambuf_iterator<char>(devices)), std::istreambuf_iterator<char>());
  EXPECT_NE(listing.find("Wevi Zivara Virtual Input"), std::string::npos);
  EXPECT_NE(listing.find("Wevi Zivara Absolute Pointer"), std::string::npos);
  EXPECT_TRUE(injector.key(30, true, {}));
  EXPECT_TRUE(injector.key(30, false, {}));
}

}  // namespace
