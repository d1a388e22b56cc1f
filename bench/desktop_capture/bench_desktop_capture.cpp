// Capture rounds (grab, convert, hash, publish; no pacing) on a 1920x1080 Xvfb whose picture a
// client keeps changing, against Debian's ffmpeg grabbing the same display with x11grab into
// raw RGBA. Both as time per frame; ffmpeg's start-up is taken out by timing two lengths of
// run and dividing the difference.
#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app/desktop_capture/capture.hpp"
#include "support/ratio_recorder.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host;
using namespace wevi_zivara_app_lib::desktop_host::platform;
using Clock = std::chrono::steady_clock;

std::unique_ptr<wevi_test::Xvfb> g_x;

// Keeps the picture changing: a 256x256 square of a new colour at a new place every 2 ms
// (500 changes a second, more than either side grabs, so every frame differs), a moving
// picture rather than a flood that would measure the X server's scheduling instead.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    d_ = ::XOpenDisplay(display.c_str());
    if (d_ != nullptr) thread_ = std::thread([this] { run(); });
  }
  ~Painter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ != nullptr) ::XCloseDisplay(d_);
  }

 private:
  void run() {
    const Window root = DefaultRootWindow(d_);
    GC gc = ::XCreateGC(d_, root, 0, nullptr);
    for (unsigned long i = 0; !stop_; ++i) {
      ::XSetForeground(d_, gc, (i * 0x10305) & 0xFFFFFF);
      ::XFillRectangle(d_, root, gc, static_cast<int>((i * 97) % 1664), static_cast<int>((i * 53) % 824), 256, 256);
      ::XSync(d_, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::XFreeGC(d_, gc);
  }
  Display* d_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double ffmpeg_seconds(int frames) {
  const std::string count = std::to_string(frames);
  const char* argv[] = {"/usr/bin/ffmpeg",
                        "-loglevel",
                        "error",
                        "-nostdin",
                        "-f",
                        "x11grab",
                        "-framerate",
                        "1000",
                        "-video_size",
                        "1920x1080",
                        "-i",
                        g_x->display().c_str(),
                        "-frames:v",
                        count.c_str(),
                        "-pix_fmt",
                        "rgba",
                        "-f",
                        "rawvideo",
                        "-y",
                        "/dev/null",
                        nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ffmpeg_x11grab(benchmark::State& state) {
  Painter painter(g_x->display());
  for (auto _ : state) {
    const double short_run = ffmpeg_seconds(200), long_run = ffmpeg_seconds(1200);
    if (short_run < 0 || long_run < 0 || long_run <= short_run) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    state.SetIterationTime((long_run - short_run) / 1000.0);
  }
}
BENCHMARK(BM_ffmpeg_x11grab)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

void BM_capture_rounds(benchmark::State& state) {
  Painter painter(g_x->display());
  HostEnv env;
  env.variables = {"DISPLAY=" + g_x->display(), "PATH=/usr/bin:/bin"};
  LinuxDesktop desktop(env);
  ScreenCapture capture(desktop, {.allow_shm = true, .paced = false});
  DesktopMonitorInfo m;
  m.id = "display-0";
  m.width = 1920;
  m.height = 1080;
  if (!capture.ensure_capture_started(m, 120)) {
    state.SkipWithError("capture not granted");
    return;
  }
  constexpr std::uint64_t kRounds = 500;
  const auto first = Clock::now() + std::chrono::seconds(30);
  while (capture.capture_rounds() < 10 && Clock::now() < first) capture.take_captured_rgba(0);  // warm up
  for (auto _ : state) {
    const std::uint64_t from = capture.capture_rounds();
    const auto start = Clock::now();
    while (capture.capture_rounds() < from + kRounds) {
      capture.take_captured_rgba(0);  // polls keep the capture from going idle
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kRounds);
  }
}
BENCHMARK(BM_capture_rounds)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_x = wevi_test::Xvfb::start();
  if (!g_x) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("capture_1080p_vs_ffmpeg", "BM_ffmpeg_x11grab/iterations:3/manual_time",
                  "BM_capture_rounds/iterations:3/manual_time");
  g_x.reset();
  return 0;
}
