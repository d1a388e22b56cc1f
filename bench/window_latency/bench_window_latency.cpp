// What a person sees: from a change of the host's screen to that colour in
// the viewer's window. One Xvfb is the host's screen; on it run our host
// (the host fixture) and X0tigervnc. Our program (driven_app, the real
// shell) connects to our host and shows its remote window on a second Xvfb;
// TigerVNC's vncviewer shows X0tigervnc on a third, its window as large as
// ours and its picture scaled to fit as ours is. Each sample changes the
// host's screen once (the whole root window, or a 60x60 square) and reads
// one pixel inside the picture of each viewer's window (XGetImage on that
// viewer's display) until it shows the new colour; both viewers watch the
// same change. A run measures three sessions, made as a person makes them:
// the main window's Connect, the window's Reconnect after the host
// restarted, and the main window's Connect after it restarted again.
//   - per session: what the program reports of it (transport, fast path),
//     how busy the pinned CPUs were, its p50 and p95 and its stages;
//     "ratio session_slowest_vs_fastest_{full,small}<size> <x>": the fastest
//     session's p50 over the slowest's;
//   - p50 and p95 of each viewer over every session;
//     "ratio window_latency_full_vs_vncviewer <x>" and
//     "ratio window_latency_small_vs_vncviewer <x>": vncviewer's p50 over
//     ours (> 1: ours sooner);
//   - our stages, from the page's "wevi-frame" measures (read through
//     WebDriver) and the bench's own controller on the same host: change to
//     controller frame store, to the frame socket's message in the page, to
//     the decoded picture, to the painted canvas, to the pixel on screen.
//
//   bench_window_latency [--samples N] [--screen WxH] [--host-cpus 6,7] [--viewer-cpus 8,9]
// runs once on a host screen of 1920x1080 and once on 1280x720 (or on the one --screen names);
// the ratios of 1280x720 are "window_latency_{full,small}_vs_vncviewer", those of 1920x1080
// "window_latency_{full,small}_1080_vs_vncviewer".
// The host side (its Xvfb, our host, X0tigervnc) runs on the host CPUs, the
// viewer side (their Xvfbs, WebKitWebDriver with our program, vncviewer,
// the probes) on the viewer CPUs.
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote_screen/viewers.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/io_loop.hpp"
#include "ui_remote_screen/driven_app.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/rt/runtime.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace wt = wevi_test;
using wevi_bench::ui_remote_screen::DrivenApp;

constexpr int kSquare = 60;
constexpr auto kSampleLimit = std::chrono::seconds(5);

struct Options {
  int samples = 40;
  std::vector<std::pair<int, int>> screens{{1920, 1080}, {1280, 720}};  // the host's, one run each
  std::vector<int> host_cpus{6, 7};
  std::vector<int> viewer_cpus{8, 9};
};

// One run's latencies, p50 and p95 of each viewer, whole screen and 60x60 square (every session's
// samples), and each kind's fastest session p50 over its slowest.
struct Outcome {
  double full_ours[2], full_theirs[2], small_ours[2], small_theirs[2];
  double full_sessions, small_sessions;
};

// A loop for the bench's own controller, on a thread of its own.
class ControllerLoop : public wt::IoLoop {
 public:
  ControllerLoop() {
    threads_.emplace_back([this] { wevi_zivara::rt::run_in_this_thread(io()); });
  }
};

std::vector<int> parse_cpus(const std::string& list) {
  std::vector<int> out;
  std::istringstream in(list);
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::atoi(part.c_str()));
  return out;
}

// What this process (and so every program it starts from now on) runs on.
void run_on(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Colours far apart in every channel's sense, so that a lossy picture still tells them apart.
constexpr std::uint32_t kPalette[] = {0xE02020, 0x20C040, 0x2040E0, 0xF0E020, 0x20E0E0, 0xE020E0};
constexpr std::uint32_t kMarker = 0xFF00FF, kMarkerGround = 0x101010;

bool near(std::uint32_t got, std::uint32_t want) {
  for (int shift : {16, 8, 0}) {
    const int a = static_cast<int>((got >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
    if (std::abs(a - b) > 48) return false;
  }
  return true;
}

// One connection to an X display: the host's, drawn on, or a viewer's, read.
class Screen {
 public:
  explicit Screen(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
    if (!d_) return;
    root_ = DefaultRootWindow(d_);
    gc_ = XCreateGC(d_, root_, 0, nullptr);
    // The pointer out of every probed place (Xvfb starts it in the middle).
    XWarpPointer(d_, None, root_, 0, 0, 0, 0, 0, 0);
    XSync(d_, False);
  }
  ~Screen() {
    if (!d_) return;
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool open() const { return d_ != nullptr; }

  // The whole screen one colour, as `xsetroot -solid` makes it.
  void fill(std::uint32_t colour) {
    XSetWindowBackground(d_, root_, colour);
    XClearWindow(d_, root_);
    XSync(d_, False);
  }
  void square(std::uint32_t colour, int x, int y) {
    XSetForeground(d_, gc_, colour);
    XFillRectangle(d_, root_, gc_, x, y, kSquare, kSquare);
    XSync(d_, False);
  }
  std::uint32_t pixel(int x, int y) {
    XImage* img = XGetImage(d_, root_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xFFFFFFFF;
    const auto p = static_cast<std::uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }
  // The middle of the pixels near `colour`, if any.
  std::optional<std::pair<int, int>> find(std::uint32_t colour) {
    XWindowAttributes a;
    XGetWindowAttributes(d_, root_, &a);
    XImage* img = XGetImage(d_, root_, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    long sx = 0, sy = 0, n = 0;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x)
        if (near(static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF, colour)) sx += x, sy += y, ++n;
    XDestroyImage(img);
    if (n < 16) return std::nullopt;
    return std::pair{static_cast<int>(sx / n), static_cast<int>(sy / n)};
  }
  // When the pixel at (x, y) first showed `colour`, polled from now until `limit`.
  std::optional<Clock::time_point> wait_for(std::uint32_t colour, int x, int y) {
    const auto limit = Clock::now() + kSampleLimit;
    while (Clock::now() < limit) {
      if (near(pixel(x, y), colour)) return Clock::now();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return std::nullopt;
  }

 private:
  Display* d_ = nullptr;
  Window root_ = 0;
  GC gc_{};
};

// A viewer's window as the probe reads it: its display and the probed point.
struct Watched {
  std::string name;
  std::string display;
  std::pair<int, int> at{};
};

// Our page's frames painted since `since_ms` (epoch): arrival, decoded, painted, all epoch ms.
struct PageFrame {
  double arrived = 0, decoded = 0, painted = 0;
  std::string kind;  // "h264" or "still"
};
std::optional<PageFrame> first_page_frame_after(DrivenApp& app, double since_ms) {
  const Json got = app.run(R"JS(
    const since = arguments[0];
    const o = performance.timeOrigin;
    const m = performance.getEntriesByName("wevi-frame").find((e) => o + e.startTime >= since);
    return m ? [o + m.startTime, o + m.detail.decodedAt, o + m.startTime + m.duration, m.detail.kind] : null;)JS",
                           Json::array({since_ms}));
  if (!got.is_array()) return std::nullopt;
  return PageFrame{got[0].get<double>(), got[1].get<double>(), got[2].get<double>(), got[3].get<std::string>()};
}

// Sizes our remote window so that its canvas shows the host's screen pixel for pixel, as
// vncviewer (which does not scale) shows it; the window's outer size.
std::optional<std::pair<int, int>> fit_one_to_one(DrivenApp& app, int host_width, int host_height) {
  constexpr const char* kSizes = R"JS(
    const r = document.querySelector("canvas.screen-canvas").getBoundingClientRect();
    return [window.outerWidth, window.outerHeight, Math.round(r.width), Math.round(r.height)];)JS";
  for (int attempt = 0; attempt < 4; ++attempt) {
    const Json got = app.run(kSizes);
    if (!got.is_array()) return std::nullopt;
    const int outer_w = got[0].get<int>(), outer_h = got[1].get<int>();
    const int dw = host_width - got[2].get<int>(), dh = host_height - got[3].get<int>();
    if (dw == 0 && dh == 0) return std::pair{outer_w, outer_h};
    app.set_window_size(outer_w + dw, outer_h + dh);
    wt::wait_until([&] { return app.run(kSizes) != got; }, std::chrono::seconds(5));
  }
  return std::nullopt;
}

struct Samples {
  std::vector<double> ours, theirs;
  // Our stages, ms: change to message in the page, message to decoded, decoded to painted,
  // painted to the pixel on screen.
  std::vector<double> to_message, decode, to_paint, to_screen;
  std::map<std::string, int> kinds;  // frames seen by kind
};

void print_line(const char* what, const std::vector<double>& v) {
  std::printf("%-44s n=%zu p50 %.1f ms p95 %.1f ms\n", what, v.size(), percentile(v, 0.5), percentile(v, 0.95));
}

// The session the remote window shows, as the program reports it (its live metadata).
std::string session_path(DrivenApp& app) {
  const Json m = app.run(R"JS(
    const hostId = new URLSearchParams(location.search).get("hostId");
    return window.__WEVI__.invoke("poll_zivara_live_meta", { hostId, sinceClipboardSeq: 0 }).then(
      (m) => `serial ${m.session_serial}, ${m.transport_kind}, udp ${m.udp_active ? "on" : "off"}, ${m.session_state}`,
      (e) => `no session (${e})`);)JS");
  return m.is_string() ? m.get<std::string>() : m.dump();
}

// One change of the host's screen, watched in both windows at once.
void sample(std::uint32_t colour, const std::function<void(std::uint32_t)>& change, const std::vector<Watched>& windows,
            DrivenApp& app, Samples& out) {
  std::vector<std::future<std::optional<Clock::time_point>>> seen;
  std::vector<std::unique_ptr<Screen>> probes;
  for (const auto& w : windows) probes.push_back(std::make_unique<Screen>(w.display));
  const double t0_epoch = epoch_ms();
  const auto t0 = Clock::now();
  change(colour);
  for (std::size_t i = 0; i < windows.size(); ++i)
    seen.push_back(std::async(
        std::launch::async, [&, i] { return probes[i]->wait_for(colour, windows[i].at.first, windows[i].at.second); }));
  const auto ours = seen[0].get();
  const auto theirs = seen[1].get();
  if (ours) out.ours.push_back(ms(*ours - t0));
  if (theirs) out.theirs.push_back(ms(*theirs - t0));
  if (!ours || !theirs) std::fprintf(stderr, "a sample timed out (ours %d, vncviewer %d)\n", !!ours, !!theirs);
  if (!ours) return;
  if (const auto f = first_page_frame_after(app, t0_epoch); f && f->painted <= t0_epoch + ms(*ours - t0)) {
    ++out.kinds[f->kind];
    out.to_message.push_back(f->arrived - t0_epoch);
    out.decode.push_back(f->decoded - f->arrived);
    out.to_paint.push_back(f->painted - f->decoded);
    out.to_screen.push_back(ms(*ours - t0) - (f->painted - t0_epoch));
  }
}

// The time the given CPUs spent busy and in all, in clock ticks, from /proc/stat.
struct CpuTicks {
  std::uint64_t busy = 0, total = 0;
};
CpuTicks cpu_ticks(const std::vector<int>& cpus) {
  CpuTicks t;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    int n = -1;
    if (std::sscanf(line.c_str(), "cpu%d", &n) != 1 || std::find(cpus.begin(), cpus.end(), n) == cpus.end()) continue;
    std::istringstream fields(line.substr(line.find(' ')));
    std::uint64_t v[8]{};
    for (auto& x : v) fields >> x;
    const std::uint64_t idle = v[3] + v[4];
    const std::uint64_t all = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    t.busy += all - idle;
    t.total += all;
  }
  return t;
}

// The share of the time `cpus` spent busy between two readings, in per cent.
double busy_share(const CpuTicks& before, const CpuTicks& after) {
  const auto total = after.total - before.total;
  return total == 0 ? 0.0 : 100.0 * static_cast<double>(after.busy - before.busy) / static_cast<double>(total);
}

// One session's samples: its name, what the program says of it, the whole screen's and the square's,
// and how busy the host's and the viewers' CPUs were meanwhile (every program's use of them, ours
// included: a share near 100 % means the pipeline waited for CPU time, whatever the session).
struct SessionRun {
  std::string name, path;
  Samples full, small;
  double host_cpus_busy = 0, viewer_cpus_busy = 0;
};

void print_session(const SessionRun& r) {
  std::printf("session %s: %s; the host's CPUs %.0f %% busy, the viewers' %.0f %%\n", r.name.c_str(), r.path.c_str(),
              r.host_cpus_busy, r.viewer_cpus_busy);
  const std::string at = "session/" + r.name + "/";
  print_line((at + "window/full/ours").c_str(), r.full.ours);
  print_line((at + "window/full/vncviewer").c_str(), r.full.theirs);
  print_line((at + "window/small/ours").c_str(), r.small.ours);
  print_line((at + "window/small/vncviewer").c_str(), r.small.theirs);
  for (const auto* s : {&r.full, &r.small}) {
    const std::string p = at + "stage/" + (s == &r.full ? "full" : "small") + "/";
    for (const auto& [k, n] : s->kinds) std::printf("%s %d of the frames came as %s\n", p.c_str(), n, k.c_str());
    print_line((p + "change_to_page_message").c_str(), s->to_message);
    print_line((p + "message_to_decoded").c_str(), s->decode);
    print_line((p + "decoded_to_painted").c_str(), s->to_paint);
    print_line((p + "painted_to_screen_pixel").c_str(), s->to_screen);
  }
  std::fflush(stdout);
}

// All sessions' samples of one kind together, for the comparison with vncviewer.
Samples pooled(const std::vector<SessionRun>& runs, Samples SessionRun::* kind) {
  Samples all;
  for (const auto& r : runs) {
    const Samples& s = r.*kind;
    all.ours.insert(all.ours.end(), s.ours.begin(), s.ours.end());
    all.theirs.insert(all.theirs.end(), s.theirs.begin(), s.theirs.end());
    all.to_message.insert(all.to_message.end(), s.to_message.begin(), s.to_message.end());
  }
  return all;
}

// The fastest session's p50 over the slowest's (1: every session as fast as the best).
double slowest_vs_fastest(const std::vector<SessionRun>& runs, Samples SessionRun::* kind) {
  double fastest = 0, slowest = 0;
  for (const auto& r : runs) {
    const double p50 = percentile((r.*kind).ours, 0.5);
    fastest = fastest == 0 ? p50 : std::min(fastest, p50);
    slowest = std::max(slowest, p50);
  }
  return slowest > 0 ? fastest / slowest : 0;
}

// Our host, started again on its data directory and port: the same host after its machine
// restarted (the program ended at once, its sessions' connections dropped without a word).
std::unique_ptr<wt::ChildHost> restart_host(std::unique_ptr<wt::ChildHost> old, const wt::TempDir& tmp,
                                            wt::ChildHostOptions options) {
  const std::uint16_t port = old->port;
  if (::kill(old->peer().pid(), SIGKILL) != 0 || !old->peer().wait_exit())
    std::fprintf(stderr, "our host did not end: %s\n", old->describe().c_str());
  old.reset();
  options.extra_args = {"--port", std::to_string(port)};
  auto fresh = std::make_unique<wt::ChildHost>(tmp.path(), HOST_FIXTURE_PATH, std::move(options));
  if (fresh->start() != port) {
    std::fprintf(stderr, "our host did not start again on port %u: %s\n", port, fresh->describe().c_str());
    return nullptr;
  }
  return fresh;
}

// The main window's connect form: the address and PIN typed, Connect clicked.
bool connect_from_main_window(DrivenApp& app, const std::string& address) {
  const auto windows = app.windows();
  const auto main_window = std::find_if(windows.begin(), windows.end(), [&](const std::string& h) {
    return app.switch_to(h) && app.run("return location.search.includes('view=vm');") == false;
  });
  if (main_window == windows.end()) return false;
  if (app.wait("return document.body.innerText.includes('Connect to a device') || null;").is_null()) return false;
  if (!app.clear("input[name=addr]") || !app.type("input[name=addr]", address) || !app.clear("input[name=pin]") ||
      !app.type("input[name=pin]", wt::kFixturePin))
    return false;
  app.run("document.querySelector('form:has(input[name=addr]) button[type=submit]').click(); return true;");
  return true;
}

// The remote window shows the session ended (its banner offers Reconnect).
constexpr const char* kShowsLost =
    "return [...document.querySelectorAll('.banner button')].some((b) => b.textContent.includes('Reconnect')) || "
    "null;";
// The remote window shows a connected session and a painted picture again.
constexpr const char* kShowsConnected =
    "return !document.querySelector('.banner button') && document.querySelector('canvas.screen-canvas')?.width > 0 "
    "|| null;";

// One run on a host screen of screen_w x screen_h: prints its figures, gives its latencies.
std::optional<Outcome> run(const Options& o, int screen_w, int screen_h) {
  wt::TempDir tmp;
  {
    // Other programs' use of the CPUs the run is pinned to: a busy machine slows every session alike.
    const CpuTicks host_before = cpu_ticks(o.host_cpus), viewer_before = cpu_ticks(o.viewer_cpus);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("before our programs start: the host's CPUs %.0f %% busy, the viewers' %.0f %%\n",
                busy_share(host_before, cpu_ticks(o.host_cpus)), busy_share(viewer_before, cpu_ticks(o.viewer_cpus)));
  }
  run_on(o.host_cpus);
  const std::string size = std::to_string(screen_w) + "x" + std::to_string(screen_h) + "x24";
  auto host_screen = wt::Xvfb::start(size);
  if (!host_screen) return std::fprintf(stderr, "Xvfb did not start\n"), std::nullopt;
  Screen host(host_screen->display());
  if (!host.open()) return std::fprintf(stderr, "the host's display did not open\n"), std::nullopt;
  host.fill(kMarkerGround);

  wt::ChildHostOptions host_options;
  host_options.display = host_screen->display();
  auto our_host = std::make_unique<wt::ChildHost>(tmp.path(), HOST_FIXTURE_PATH, host_options);
  if (our_host->start() == 0)
    return std::fprintf(stderr, "our host did not start: %s\n", our_host->describe().c_str()), std::nullopt;
  const std::string address = our_host->address();
  const std::uint16_t vnc_port = wt::free_port();
  wt::Peer vnc_server({"X0tigervnc", "-display", host_screen->display(), "-rfbport", std::to_string(vnc_port),
                       "-SecurityTypes", "None", "-interface", "127.0.0.1", "-AlwaysShared"});
  if (!vnc_server.wait_listening(wt::Proto::Tcp, "127.0.0.1", vnc_port))
    return std::fprintf(stderr, "X0tigervnc did not listen: %s\n", vnc_server.describe().c_str()), std::nullopt;

  run_on(o.viewer_cpus);
  // The viewers' displays hold a window as large as the host's screen and the window's own parts.
  const std::string viewer_screen = std::to_string(screen_w + 400) + "x" + std::to_string(screen_h + 400) + "x24";
  DrivenApp app;
  if (!app.start(viewer_screen)) return std::fprintf(stderr, "%s\n", app.failure().c_str()), std::nullopt;
  if (!app.windows_become(1)) return std::fprintf(stderr, "the main window did not show\n"), std::nullopt;
  if (!connect_from_main_window(app, address)) return std::fprintf(stderr, "no connect form\n"), std::nullopt;
  std::optional<std::string> first_window;
  if (!app.windows_become(2) || !(first_window = app.switch_to_page("view=vm")) ||
      app.wait("const c = document.querySelector('canvas.screen-canvas'); return c && c.width > 0 || null;").is_null())
    return std::fprintf(stderr, "no remote window painted:\n%s\n", app.describe().c_str()), std::nullopt;
  std::printf("ours: the page decodes H.264: %s\n",
              app.run("return typeof VideoDecoder === 'undefined' ? 'no VideoDecoder' : "
                      "VideoDecoder.isConfigSupported({ codec: 'avc1.42E01E' }).then((r) => r.supported);")
                  .dump()
                  .c_str());
  std::printf("ours: the page composes with acceleration: %s\n",
              app.run("return matchMedia('(-webkit-transform-3d)').matches;").dump().c_str());
  const auto size_of_window = fit_one_to_one(app, screen_w, screen_h);
  if (!size_of_window) return std::fprintf(stderr, "the remote window's size is unknown\n"), std::nullopt;
  const auto [width, height] = *size_of_window;

  auto vnc_screen = wt::Xvfb::start(viewer_screen);
  if (!vnc_screen) return std::fprintf(stderr, "Xvfb did not start\n"), std::nullopt;
  std::unique_ptr<wt::Peer> vnc_viewer;
  {
    wt::ScopedEnv env;
    std::filesystem::create_directories(tmp.path() / "viewer-home");
    env.set("HOME", (tmp.path() / "viewer-home").string());
    env.set("DISPLAY", vnc_screen->display());
    vnc_viewer = std::make_unique<wt::Peer>(
        std::vector<std::string>{"vncviewer", "-SecurityTypes", "None", "-geometry",
                                 std::to_string(width) + "x" + std::to_string(height) + "+0+0", "-RemoteResize=0",
                                 "127.0.0.1::" + std::to_string(vnc_port)});
  }

  // Where each window shows the middle of the host's screen: a marker square there, found in each.
  std::vector<Watched> windows{{"ours", app.display()}, {"vncviewer", vnc_screen->display()}};
  const auto show_marker = [&] {
    host.fill(kMarkerGround);
    host.square(kMarker, (screen_w - kSquare) / 2, (screen_h - kSquare) / 2);
  };
  show_marker();
  for (auto& w : windows) {
    Screen probe(w.display);
    std::optional<std::pair<int, int>> at;
    wt::wait_until([&] { return (at = probe.find(kMarker)).has_value(); }, std::chrono::seconds(60));
    if (!at)
      return std::fprintf(stderr, "%s never showed the host's screen\n%s\n", w.name.c_str(),
                          w.name == "ours" ? app.describe().c_str() : vnc_viewer->describe().c_str()),
             std::nullopt;
    w.at = *at;
    std::printf("%s: window %dx%d, the host's middle at (%d, %d) on %s\n", w.name.c_str(), width, height, at->first,
                at->second, w.display.c_str());
  }

  std::string vm_window = *first_window;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause_ms(150, 350);
  auto run_samples = [&](const std::function<void(std::uint32_t)>& change) {
    Samples s;
    for (int i = 0; i < o.samples; ++i) {
      sample(kPalette[i % std::size(kPalette)], change, windows, app, s);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    }
    return s;
  };
  // The session the window shows now, measured: the whole screen, then the square.
  std::vector<SessionRun> sessions;
  auto measure = [&](const std::string& name) {
    SessionRun r{name, session_path(app), {}, {}};
    const CpuTicks host_before = cpu_ticks(o.host_cpus), viewer_before = cpu_ticks(o.viewer_cpus);
    r.full = run_samples([&](std::uint32_t c) { host.fill(c); });
    host.fill(kMarkerGround);
    r.small = run_samples([&](std::uint32_t c) { host.square(c, (screen_w - kSquare) / 2, (screen_h - kSquare) / 2); });
    r.host_cpus_busy = busy_share(host_before, cpu_ticks(o.host_cpus));
    r.viewer_cpus_busy = busy_share(viewer_before, cpu_ticks(o.viewer_cpus));
    show_marker();
    print_session(r);
    sessions.push_back(std::move(r));
  };
  // Our window shows the host's screen again: the marker where it was.
  auto shows_marker_again = [&] {
    Screen probe(windows[0].display);
    return wt::wait_until([&] { return near(probe.pixel(windows[0].at.first, windows[0].at.second), kMarker); },
                          std::chrono::seconds(60));
  };
  // The host restarted under the open window, which shows the session ended (or has closed
  // with it, when `closed_too` allows).
  auto session_ends = [&](bool closed_too) {
    if (!(our_host = restart_host(std::move(our_host), tmp, host_options))) return false;
    const bool ended = wt::wait_until(
        [&] {
          if (!app.switch_to_page("view=vm")) return closed_too;
          const Json lost = app.run(kShowsLost);
          return !lost.is_null() && lost != false;
        },
        std::chrono::seconds(60));
    if (!ended)
      return std::fprintf(stderr, "the window did not show the ended session\n%s\n", app.describe().c_str()), false;
    show_marker();
    return true;
  };
  // The remote window shows the new session; one that opened anew is sized as the first was
  // and its picture found again.
  auto follows_new_session = [&](const char* how) {
    std::optional<std::string> handle;
    wt::wait_until([&] { return (handle = app.switch_to_page("view=vm")).has_value(); }, std::chrono::seconds(60));
    if (handle && !app.wait(kShowsConnected).is_null()) {
      if (*handle != vm_window) {
        std::printf("after %s: a new remote window (%zu windows)\n", how, app.windows().size());
        vm_window = *handle;
        if (!fit_one_to_one(app, screen_w, screen_h)) return false;
        Screen probe(windows[0].display);
        std::optional<std::pair<int, int>> at;
        wt::wait_until([&] { return (at = probe.find(kMarker)).has_value(); }, std::chrono::seconds(60));
        if (!at) return false;
        windows[0].at = *at;
      }
      if (shows_marker_again()) return true;
    }
    std::fprintf(stderr, "the window did not show the session of %s\n%s\n", how, app.describe().c_str());
    return false;
  };

  auto reconnect = [&] {
    app.run(
        "[...document.querySelectorAll('.banner button')].find((b) => b.textContent.includes('Reconnect'))"
        ".click(); return true;");
    return follows_new_session("the window's Reconnect");
  };
  // A person's ways to a session: the main window's Connect; the window's Reconnect after the
  // host restarted; the main window's Connect after it restarted again (the window, if it
  // stayed, follows that session).
  measure("connect");
  if (session_ends(false) && reconnect()) measure("reconnect");
  if (session_ends(true) && connect_from_main_window(app, address) && follows_new_session("a new connect"))
    measure("restart_connect");

  // The first stage seen by a controller of the bench's own on the same host (the window stays open).
  std::vector<double> to_store, host_take, host_encode;
  {
    ControllerLoop loop;
    wevi_zivara::client::ConnectArgs a;
    a.address = address;
    a.client_name = "Bench Viewer";
    a.client_platform = "linux";
    a.security_pin = wt::kFixturePin;
    auto client = loop.run(wevi_zivara::client::connect_with_account(std::move(a), {}));
    if (client && loop.run((*client)->subscribe_stream_with_codecs("display-0", 60, {}))) {
      wevi_bench::remote_screen::OurViewer store(*client, screen_w / 2, screen_h / 2);
      store.log.wait_pictures(1, std::chrono::seconds(30));
      for (int i = 0; i < o.samples; ++i) {
        const std::uint32_t colour = kPalette[i % std::size(kPalette)];
        const auto t0 = Clock::now();
        host.fill(colour);
        if (auto at = store.log.wait_probe(colour, t0, kSampleLimit)) to_store.push_back(ms(*at - t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
        // The host's own report (its statistics packet, smoothed): taking the picture from the
        // capture, and making the packet of it.
        const auto t = (*client)->pipeline_telemetry.read([](const auto& v) { return v; });
        if (t) {
          host_take.push_back(((*t)[3] | (*t)[4] << 8) / 10.0);
          host_encode.push_back(((*t)[5] | (*t)[6] << 8) / 10.0);
        }
      }
      (*client)->disconnect();
    } else {
      std::fprintf(stderr, "the bench's own controller did not connect\n");
    }
  }

  const Samples full = pooled(sessions, &SessionRun::full), small = pooled(sessions, &SessionRun::small);
  print_line("window/full/ours (every session)", full.ours);
  print_line("window/full/vncviewer (every session)", full.theirs);
  print_line("window/small/ours (every session)", small.ours);
  print_line("window/small/vncviewer (every session)", small.theirs);
  print_line("stage/full/change_to_frame_store (own controller)", to_store);
  print_line("stage/full/host_takes_the_picture (host's report)", host_take);
  print_line("stage/full/host_makes_the_packet (host's report)", host_encode);
  if (!to_store.empty() && !full.to_message.empty())
    std::printf("stage/full/frame_store_to_page_message (p50 difference) %.1f ms\n",
                percentile(full.to_message, 0.5) - percentile(to_store, 0.5));
  const bool complete = sessions.size() == 3 && !full.ours.empty() && !full.theirs.empty() && !small.ours.empty() &&
                        !small.theirs.empty();
  if (!complete) return std::fprintf(stderr, "a session or a viewer showed no sample\n"), std::nullopt;
  std::fflush(stdout);
  return Outcome{{percentile(full.ours, 0.5), percentile(full.ours, 0.95)},
                 {percentile(full.theirs, 0.5), percentile(full.theirs, 0.95)},
                 {percentile(small.ours, 0.5), percentile(small.ours, 0.95)},
                 {percentile(small.theirs, 0.5), percentile(small.theirs, 0.95)},
                 slowest_vs_fastest(sessions, &SessionRun::full),
                 slowest_vs_fastest(sessions, &SessionRun::small)};
}

// vncviewer's p50 over ours (> 1: ours sooner), the p95s' beside it.
void print_ratio(const std::string& name, const double (&ours)[2], const double (&theirs)[2]) {
  std::printf("ratio %s %.2f (p95 %.2f)\n", name.c_str(), theirs[0] / ours[0], theirs[1] / ours[1]);
}

}  // namespace

int main(int argc, char** argv) {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  XInitThreads();
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--samples")
      o.samples = std::max(1, std::atoi(argv[i + 1]));
    else if (int w = 0, h = 0; flag == "--screen" && std::sscanf(argv[i + 1], "%dx%d", &w, &h) == 2)
      o.screens = {{w, h}};
    else if (flag == "--host-cpus")
      o.host_cpus = parse_cpus(argv[i + 1]);
    else if (flag == "--viewer-cpus")
      o.viewer_cpus = parse_cpus(argv[i + 1]);
  }
  // The ratios of a 1280x720 screen keep their names; other sizes carry theirs (by height).
  std::vector<std::pair<std::string, Outcome>> done;
  for (const auto& [w, h] : o.screens) {
    std::printf("== the host's screen %dx%d ==\n", w, h);
    std::fflush(stdout);
    if (auto r = run(o, w, h)) done.emplace_back(h == 720 ? std::string() : "_" + std::to_string(h), *r);
  }
  for (const auto& [size, r] : done) {
    print_ratio("window_latency_full" + size + "_vs_vncviewer", r.full_ours, r.full_theirs);
    print_ratio("window_latency_small" + size + "_vs_vncviewer", r.small_ours, r.small_theirs);
    std::printf("ratio session_slowest_vs_fastest_full%s %.2f\n", size.c_str(), r.full_sessions);
    std::printf("ratio session_slowest_vs_fastest_small%s %.2f\n", size.c_str(), r.small_sessions);
  }
  return done.size() == o.screens.size() ? 0 : 1;
}
