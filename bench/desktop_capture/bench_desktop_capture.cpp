// Capture rounds (grab, convert, hash, publish; no pacing) on a 1920x1080 Xvfb whose picture a
// client keeps changing, against Debian's ffmpeg grabbing the same display with x11grab into
// raw RGBA. Both as time per frame; ffmpeg's start-up is taken out by timing two lengths of
// run and dividing the difference. The capture's row also shows its stages' time per round
// (the grab is mostly the X server's copy into shared memory; the convert includes the hash).
#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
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

// One ffmpeg run of `frames` grabbed frames written as `pix_fmt`. "-fps_mode passthrough": every
// frame written is a frame grabbed; without it ffmpeg fills its nominal 1000 frames a second
// with copies of the last grab (its own count said dup=1199 of 1200), which times memcpy, not
// capture. The pointer is left out, as in the capture measured here.
double ffmpeg_seconds(int frames, const char* pix_fmt) {
  const std::string count = std::to_string(frames);
  const char* argv[] = {"/usr/bin/ffmpeg",
                        "-loglevel",
                        "error",
                        "-nostdin",
                        "-f",
                        "x11grab",
                        "-draw_mouse",
                        "0",
                        "-framerate",
                        "10000",
                        "-video_size",
                        "1920x1080",
                        "-i",
                        g_x->display().c_str(),
                        "-frames:v",
                        count.c_str(),
                        "-fps_mode",
                        "passthrough",
                        "-pix_fmt",
                        pix_fmt,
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

// ffmpeg's time per frame, its start-up taken out: two run lengths, the difference divided.
void ffmpeg_x11grab(benchmark::State& state, const char* pix_fmt) {
  constexpr int kShort = 20, kLong = 220;
  Painter painter(g_x->display());
  for (auto _ : state) {
    const double short_run = ffmpeg_seconds(kShort, pix_fmt), long_run = ffmpeg_seconds(kLong, pix_fmt);
    if (short_run < 0 || long_run < 0 || long_run <= short_run) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    state.SetIterationTime((long_run - short_run) / (kLong - kShort));
  }
}

// Into raw RGBA, as the capture delivers.
void BM_ffmpeg_x11grab(benchmark::State& state) { ffmpeg_x11grab(state, "rgba"); }
BENCHMARK(BM_ffmpeg_x11grab)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

// In the X server's own pixel order: no conversion at all, ffmpeg's grab alone.
void BM_ffmpeg_x11grab_unconverted(benchmark::State& state) { ffmpeg_x11grab(state, "bgr0"); }
BENCHMARK(BM_ffmpeg_x11grab_unconverted)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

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
  // The poller keeps the newest frame it took until the next one, as the host backend does, so
  // the capture never finds the frame it replaces free at once.
  std::optional<CapturedRgbaFrame> held;
  auto poll = [&] {
    if (auto f = capture.take_captured_rgba(held ? held->seq : 0)) held = std::move(f);
  };
  const auto first = Clock::now() + std::chrono::seconds(30);
  while (capture.stage_times().rounds < 10 && Clock::now() < first) poll();  // warm up
  const CaptureStageTimes before = capture.stage_times();
  for (auto _ : state) {
    const std::uint64_t from = capture.stage_times().rounds;
    const auto start = Clock::now();
    while (capture.stage_times().rounds < from + kRounds) {
      poll();  // polls keep the capture from going idle
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kRounds);
  }
  // Each stage's time per round, in microseconds.
  const CaptureStageTimes after = capture.stage_times();
  const double rounds = static_cast<double>(std::max<std::uint64_t>(after.rounds - before.rounds, 1));
  auto per_round = [&](std::uint64_t CaptureStageTimes::* stage) {
    return static_cast<double>(after.*stage - before.*stage) / rounds / 1000.0;
  };
  state.counters["grab_us"] = per_round(&CaptureStageTimes::grab_ns);
  state.counters["convert_us"] = per_round(&CaptureStageTimes::convert_ns);
  state.counters["hash_us"] = per_round(&CaptureStageTimes::hash_ns);
  state.counters["publish_us"] = per_round(&CaptureStageTimes::publish_ns);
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
  rec.print_ratio("capture_1080p_vs_ffmpeg_unconverted", "BM_ffmpeg_x11grab_unconverted/iterations:3/manual_time",
                  "BM_capture_rounds/iterations:3/manual_time");
  g_x.reset();
  return 0;
}
