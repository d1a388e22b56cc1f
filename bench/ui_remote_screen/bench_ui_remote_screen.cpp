// The web UI's remote screen at 1920x1080, in the program built for WebDriver
// (driven_app) on an Xvfb of its own, against our host (the host fixture) on a
// second Xvfb animated by ffmpeg's testsrc2 at 1080p30:
//   - painted frames over the frames the frame socket brought the page, over
//     a window of S seconds: "ratio paint_1080p_vs_source <x>";
//   - the view's painted frames a second against a 60-line reference page
//     that paints the same socket with putImageData, in the same program:
//     "ratio paint_1080p_vs_plain_canvas <x>";
//   - a click on the saved host's card to the first painted frame of the
//     remote window it opens (median of N), against connect + subscribe +
//     first frame through the dispatcher in this process, without a page:
//     "ratio connect_click_vs_native <x>" (the native time over the UI's), with the
//     time after the click of each step on the way (the main window's and the page's marks).
//     The first connect asks the host to trust this device, so the card's connects
//     are let in without a PIN (the card's list carries none).
//
//   bench_ui_remote_screen [--seconds S] [--runs N]    defaults 10 s, 5 runs
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/session/stream_commands.hpp"
#include "driven_app.hpp"
#include "reference_page.hpp"
#include "remote_screen/screen_scene.hpp"
#include "support/connect_fixture.hpp"
#include "support/ports.hpp"
#include "zivara/rt/allocator.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace ipc = wevi_zivara_app_lib::ipc;
namespace wt = wevi_test;
using wevi_bench::ui_remote_screen::DrivenApp;

struct Options {
  int seconds = 10;
  int runs = 5;
};

// The steps after a click on the saved card, in their order, to the first painted frame.
constexpr std::array<const char*, 8> kClickStages{
    "connect answered (main window)",
    "remote window's page started (the window and its web process)",
    "its document arrived",
    "its page loaded",
    "stream started (script run, view laid out)",
    "subscription answered",
    "first picture message from the frame socket",
    "first frame painted",
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Frames that came and frames painted, as a page counts them.
struct Counts {
  double received = 0, painted = 0;
};

constexpr const char* kViewCounts = R"JS(
const c = document.querySelector("canvas.screen-canvas");
return c && c.dataset.framesPainted ? { received: Number(c.dataset.framesReceived), painted: Number(c.dataset.framesPainted) } : null;)JS";
constexpr const char* kReferenceCounts = "return window.__reference || null;";

// The counts as `script` reads them once they change: the view writes its counters once a
// second, so a window that starts and ends at such a change measures whole seconds.
std::optional<std::pair<Json, Clock::time_point>> next_counts(DrivenApp& app, const char* script) {
  const Json before = app.run(script);
  Json now;
  if (!wt::wait_until([&] { return (now = app.run(script)).is_object() && now != before; }, std::chrono::seconds(10)))
    return std::nullopt;
  return std::pair{now, Clock::now()};
}

// Counts over about `seconds` after a warm-up of three.
std::optional<std::pair<Counts, double>> measure(DrivenApp& app, const char* script, int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto a = next_counts(app, script);
  if (!a) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 - 500));
  const auto b = next_counts(app, script);
  if (!b) return std::nullopt;
  const Json &x = a->first, &y = b->first;
  const Counts d{y["received"].get<double>() - x["received"].get<double>(),
                 y["painted"].get<double>() - x["painted"].get<double>()};
  return std::pair{d, ms(b->second - a->second) / 1000};
}

// Ends the remote window's session from inside it (the host is disconnected), back in the main window.
bool close_remote(DrivenApp& app, const std::string& main, const std::string& host_id) {
  app.run("window.__WEVI__.invoke('close_current_zivara_window', { hostId: arguments[0] }); return true;",
          Json::array({host_id}));
  return app.windows_become(1) && app.switch_to(main);
}

// One command through the dispatcher from the window "main"; its answer.
ipc::Answer call(wt::ConnectStage& stage, std::string name, const Json& args) {
  auto done = std::make_shared<std::promise<ipc::Answer>>();
  auto answer = done->get_future();
  ipc::Invoke inv;
  inv.command = std::move(name);
  inv.payload = ipc::Payload::from_json(args.dump());
  inv.window = ipc::CallingWindow{"main"};
  inv.reply = ipc::Reply([done](ipc::Answer a) { done->set_value(std::move(a)); });
  if (!stage.dispatcher().dispatch(inv)) return ipc::Answer::error("no such command");
  return wt::ConnectStage::wait(answer);
}

// Connect, subscribe and the first still frame through the dispatcher, then a disconnect.
std::optional<double> native_connect_ms(wt::ConnectStage& stage, const wt::ChildHost& host) {
  const auto t0 = Clock::now();
  const auto connected = call(stage, "connect_zivara_host",
                              {{"addr", host.address()}, {"securityPin", wt::kFixturePin}, {"remember", false}});
  if (connected.kind != ipc::Answer::Kind::Json) {
    std::fprintf(stderr, "native connect: %s\n", connected.text.c_str());
    return std::nullopt;
  }
  auto client = stage.state().clients->find(host.host_id);
  if (!client || !*client || (*client)->cached_targets().empty()) return std::nullopt;
  const std::string target = (*client)->cached_targets().front().id;
  if (call(stage, "subscribe_zivara_stream", {{"hostId", host.host_id}, {"targetId", target}}).kind !=
      ipc::Answer::Kind::Json)
    return std::nullopt;
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (call(stage, "poll_zivara_frame", {{"hostId", host.host_id}, {"lastSeq", 0}}).bytes.empty()) {
    if (Clock::now() > limit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double took = ms(Clock::now() - t0);
  (*client)->disconnect();
  stage.state().clients->remove(host.host_id);
  return took;
}

int run(const Options& o) {
  // The host's screen: ffmpeg's moving picture over the whole of a 1080p display.
  auto host_screen = wt::Xvfb::start("1920x1080x24");
  if (!host_screen) return std::fprintf(stderr, "Xvfb did not start\n"), 1;
  auto picture = wevi_bench::remote_screen::start_moving_picture(host_screen->display());
  if (!picture) return std::fprintf(stderr, "ffmpeg's picture did not start\n"), 1;
  wt::ConnectStage stage;
  wevi_zivara_app_lib::commands::SessionEnv session;
  session.runtime = stage.runtime().executor();
  if (!stage.open() || !wevi_zivara_app_lib::commands::install_session_stream_commands(stage.dispatcher(), session))
    return std::fprintf(stderr, "the commands could not be installed\n"), 1;
  wt::ChildHostOptions host_options;
  host_options.display = host_screen->display();
  wt::ChildHost* host = stage.start_host(host_options);
  if (!host) return std::fprintf(stderr, "%s\n", stage.failures().c_str()), 1;

  DrivenApp app;
  if (!app.start()) return std::fprintf(stderr, "%s\n", app.failure().c_str()), 1;
  const auto main = app.windows_become(1) ? app.switch_to_page("") : std::nullopt;
  if (!main || app.wait("return document.body.innerText.includes('Connect to a device') || null;").is_null())
    return std::fprintf(stderr, "the main window did not show\n"), 1;

  // The first connect by address with the PIN, remembered, the host asked to trust this device: the host's
  // card appears among the saved ones, and a click on it comes back without a PIN, as a person's would.
  if (!app.type("input[name=addr]", host->address()) || !app.type("input[name=pin]", wt::kFixturePin))
    return std::fprintf(stderr, "no connect form\n"), 1;
  app.run(R"JS(
    const form = document.querySelector('form:has(input[name=addr])');
    const boxes = [...form.querySelectorAll('label.check')];
    const trust = boxes.find((l) => l.textContent.trim() === 'Ask the host to trust this device').querySelector('input');
    if (!trust.checked) trust.click();
    form.querySelector('button[type=submit]').click(); return true;)JS");
  if (!app.windows_become(2) || !app.switch_to_page("view=vm") || app.wait(kViewCounts).is_null())
    return std::fprintf(stderr, "no remote window painted:\n%s\n", app.describe().c_str()), 1;

  const auto ours = measure(app, kViewCounts, o.seconds);
  // The same window, its page replaced by the reference page (the window's stream stays).
  app.run("location.replace(location.pathname + '?view=reference'); return true;");
  app.wait(
      "return document.readyState === 'complete' && !!window.__WEVI__ && !document.querySelector('canvas') || null;");
  app.run(wevi_bench::ui_remote_screen::kReferencePage, Json::array({host->host_id}));
  const auto plain = measure(app, kReferenceCounts, o.seconds);
  if (!close_remote(app, *main, host->host_id)) return std::fprintf(stderr, "the remote window did not close\n"), 1;

  // Clicks on the saved card; the first painted frame's mark in the window it opens, with the times
  // after the click of each step on the way (kClickStages).
  std::array<std::vector<double>, kClickStages.size()> stages;
  std::vector<double>& ui = stages.back();
  for (int i = 0; i < o.runs; ++i) {
    const Json clicked = app.wait(R"JS(
      const b = document.querySelector('button[aria-label^="Connect to "]');
      if (!b || b.disabled) return null;
      const t = Date.now(); b.click(); return t;)JS");
    if (clicked.is_null() || !app.windows_become(2) || !app.switch_to_page("view=vm")) {
      std::fprintf(stderr, "no remote window after a click:\n%s\n", app.describe().c_str());
      break;
    }
    // The page's own clock, which the click's shares: where its navigation began (the window and its web
    // process before it), its document's arrival and load, and the stream's marks up to the first painted frame.
    const Json painted = app.wait(R"JS(
      const marks = ["wevi-stream-start", "wevi-stream-subscribed", "wevi-first-picture-message", "wevi-first-frame"]
        .map((name) => performance.getEntriesByName(name)[0]);
      const n = performance.getEntriesByType("navigation")[0];
      if (!n || marks.some((m) => !m)) return null;
      const o = performance.timeOrigin;
      return [o, o + n.responseEnd, o + n.loadEventEnd, ...marks.map((m) => o + m.startTime)];)JS");
    if (painted.is_null()) {
      std::fprintf(stderr, "no painted frame after a click:\n%s\n", app.describe().c_str());
      break;
    }
    if (!close_remote(app, *main, host->host_id)) break;
    // The main window's mark of the connect's answer, before it asked for the remote window.
    const Json connected = app.run(R"JS(
      const m = performance.getEntriesByName("wevi-connected").at(-1);
      return m ? performance.timeOrigin + m.startTime : null;)JS");
    if (!connected.is_number()) {
      std::fprintf(stderr, "no connect mark in the main window\n");
      break;
    }
    stages[0].push_back(connected.get<double>() - clicked.get<double>());
    for (std::size_t s = 0; s < painted.size(); ++s)
      stages[s + 1].push_back(painted[s].get<double>() - clicked.get<double>());
  }

  std::vector<double> native;
  for (int i = 0; i < o.runs; ++i)
    if (auto t = native_connect_ms(stage, *host)) native.push_back(*t);

  if (ours)
    std::printf("paint/ours: %.0f painted, %.0f came in %.1f s (%.1f painted a second)\n", ours->first.painted,
                ours->first.received, ours->second, ours->first.painted / ours->second);
  if (plain)
    std::printf("paint/plain_canvas: %.0f painted, %.0f came in %.1f s (%.1f painted a second)\n", plain->first.painted,
                plain->first.received, plain->second, plain->first.painted / plain->second);
  std::printf("connect/click_to_first_frame: %zu runs, median %.0f ms\n", ui.size(), median(ui));
  for (std::size_t s = 0; s < stages.size(); ++s)
    std::printf("  stage %s: median %.0f ms after the click\n", kClickStages[s], median(stages[s]));
  std::printf("connect/native: %zu runs, median %.0f ms\n", native.size(), median(native));
  if (ours && ours->first.received > 0)
    std::printf("ratio paint_1080p_vs_source %.2f\n", ours->first.painted / ours->first.received);
  if (ours && plain && plain->first.painted > 0)
    std::printf("ratio paint_1080p_vs_plain_canvas %.2f\n",
                (ours->first.painted / ours->second) / (plain->first.painted / plain->second));
  if (!ui.empty() && !native.empty()) std::printf("ratio connect_click_vs_native %.2f\n", median(native) / median(ui));
  return ours && plain && !ui.empty() && !native.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds")
      o.seconds = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--runs")
      o.runs = std::max(1, std::atoi(argv[i + 1]));
  }
  return run(o);
}
