// Pointer moves until a test window on Xvfb sees each MotionNotify: through dispatch_input
// (the XTest path), against one `xdotool mousemove` process per move and against a bare
// XTestFakeMotionEvent + XFlush loop on a connection of its own.
#include <X11/extensions/XTest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "app/desktop_input/input.hpp"
#include "support/ratio_recorder.hpp"
#include "support/x11_test_window.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host;
using namespace wevi_zivara_app_lib::desktop_host::platform;
using Packet = wevi_proto::wire::WrpInputPacket;

std::unique_ptr<wevi_test::Xvfb> g_x;
std::unique_ptr<wevi_test::X11TestWindow> g_window;

class NoUinput final : public UinputOpener {
 public:
  std::optional<UinputFds> open() override { return std::nullopt; }
};

// Alternating targets, so that every move is a motion.
std::pair<int, int> target(std::int64_t i) { return i % 2 == 0 ? std::pair{300, 200} : std::pair{900, 700}; }

bool seen_at(int x, int y) {
  return g_window
      ->wait_for([&](const wevi_test::SeenEvent& e) { return e.type == MotionNotify && e.x == x && e.y == y; },
                 std::chrono::seconds(30))
      .has_value();
}

void BM_dispatch_input_xtest(benchmark::State& state) {
  HostEnv env;
  env.variables = {"DISPLAY=" + g_x->display(), "PATH=/nonexistent"};
  LinuxDesktop desktop(env);
  WheelAccumulator wheel;
  LinuxInput input(desktop, std::make_unique<NoUinput>(), &wheel);
  DesktopMonitorInfo m;
  m.id = "display-0";
  m.width = 1920;
  m.height = 1080;
  DesktopInputState s;
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto [x, y] = target(i++);
    // The packet value that maps onto exactly this pixel.
    const auto px = static_cast<std::int32_t>((x * 65535 + 1918) / 1919),
               py = static_cast<std::int32_t>((y * 65535 + 1078) / 1079);
    const auto [mx, my] = map_pointer_to_monitor(m, px, py);
    if (!input.dispatch_input(m, s, Packet::Pointer{false, 0, px, py}) ||
        !seen_at(round_saturated(mx), round_saturated(my))) {
      state.SkipWithError("move not seen");
      return;
    }
  }
}
BENCHMARK(BM_dispatch_input_xtest)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_xdotool_mousemove(benchmark::State& state) {
  std::string display_var = "DISPLAY=" + g_x->display();
  char* envp[] = {display_var.data(), nullptr};
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto [x, y] = target(i++);
    const std::string xs = std::to_string(x), ys = std::to_string(y);
    const char* argv[] = {"/usr/bin/xdotool", "mousemove", xs.c_str(), ys.c_str(), nullptr};
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), envp) != 0 ||
        ::waitpid(pid, &status, 0) < 0 || !seen_at(x, y)) {
      state.SkipWithError("xdotool move not seen");
      return;
    }
  }
}
BENCHMARK(BM_xdotool_mousemove)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_raw_xtest(benchmark::State& state) {
  Display* d = ::XOpenDisplay(g_x->display().c_str());
  if (d == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto [x, y] = target(i++);
    ::XTestFakeMotionEvent(d, -1, x, y, 0);
    ::XFlush(d);
    if (!seen_at(x, y)) {
      state.SkipWithError("raw move not seen");
      break;
    }
  }
  ::XCloseDisplay(d);
}
BENCHMARK(BM_raw_xtest)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_x = wevi_test::Xvfb::start();
  if (g_x) g_window = wevi_test::X11TestWindow::open(g_x->display());
  if (!g_window) {
    std::fprintf(stderr, "Xvfb or the test window did not start\n");
    return 1;
  }
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("inject_vs_xdotool", "BM_xdotool_mousemove/real_time", "BM_dispatch_input_xtest/real_time");
  rec.print_ratio("inject_vs_raw_xtest", "BM_raw_xtest/real_time", "BM_dispatch_input_xtest/real_time");
  g_window.reset();
  g_x.reset();
  return 0;
}
