// A click as an agent makes one: `wevi_pointer_action` on a running `wevi-remote --mcp`
// session (connected once, before timing) until the X test window has seen the release,
// against `ssh` over a master connection to a throw-away sshd running
// `xdotool mousemove X Y click 1` on the same private Xvfb, also until the window saw the
// release. Median of 15 clicks each, interleaved.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "support/host_fixture/child_host.hpp"
#include "support/mcp_stdio_server.hpp"
#include "support/sshd.hpp"
#include "support/test_screen.hpp"
#include "support/x11_test_window.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace {

using nlohmann::json;
using InputBenchClock = std::chrono::steady_clock;
constexpr int kClicks = 15;

// Takes its copy by value because nth_element reorders what it works on. With 15 clicks the value
// at index 7 is returned, with seven no larger before it and seven no smaller after it. The list
// must not be empty.
double median_click(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// A result that lacks "isError" counts as failed, since the default is true. A JSON-RPC error
// reply has no "result" and fails as well.
bool ok_result(const std::optional<json>& reply) {
  return reply && reply->contains("result") && !reply->at("result").value("isError", true);
}

// Seconds from `click` starting until the window saw a release; none on failure.
template <class F>
std::optional<double> timed_click(wevi_test::X11TestWindow& window, F&& click) {
  // Cleared before the clock starts, so that the release of the click before cannot end this wait
  // at once.
  window.forget();
  const auto t0 = InputBenchClock::now();
  // The click's own call is part of the time: for us a round trip to the server, for the peer a
  // whole run of the ssh client.
  if (!click()) return std::nullopt;
  if (!window.wait_for([](const wevi_test::SeenEvent& e) { return e.type == ButtonRelease; }, std::chrono::seconds(10)))
    return std::nullopt;
  return std::chrono::duration<double>(InputBenchClock::now() - t0).count();
}

std::optional<double> click_vs_ssh_xdotool() {
  const auto screen = wevi_test::TestScreen::start();
  if (!screen) return std::nullopt;
  auto window = wevi_test::X11TestWindow::open(screen->display());
  if (!window) return std::nullopt;
  wevi_test::TempDir root;
  wevi_test::ChildHost host(root.path(), HOST_FIXTURE_PATH,
                            wevi_test::ChildHostOptions{screen->display(), json{{"mcp_allow_screen_capture", true},
                                                                                {"mcp_allow_gui_input", true}}});
  // A return of 0 from start() means failure here.
  if (host.start() == 0) {
    std::fprintf(stderr, "click: the host did not start: %s\n", host.describe().c_str());
    return std::nullopt;
  }
  const auto data = root.path() / "mcp-data";
  std::filesystem::create_directories(data);
  // The bookmark has to be in the data directory before wevi_connect, which names the host by its
  // host_id alone. The server below is given the same directory.
  wevi_zivara::vault::save_saved_host_bookmarks(data, {host.bookmark()});
  wevi_bench::StdioServer server(WEVI_REMOTE_PATH, data.string());
  int id = 0;
  // The steps depend on each other and stop at the first that fails. Each request takes a new id
  // through ++id, and the clicks later go on from the same counter.
  if (!server.started() || !server.initialize(++id) ||
      !ok_result(server.call(wevi_bench::tool_call(++id, "wevi_connect", {{"host_id", host.host_id}}))) ||
      !ok_result(server.call(wevi_bench::tool_call(++id, "wevi_set_mode", {{"mode", "operate"}})))) {
    std::fprintf(stderr, "click: wevi-remote --mcp did not connect\n");
    return std::nullopt;
  }
  // Pointer positions are given in this picture's pixels. A 1920x1080 screen scaled to a longest
  // edge of 1280 gives 1280x720, so 640,360 here is 960,540 on the screen, the point xdotool is
  // sent to.
  const auto shot = server.call(wevi_bench::tool_call(++id, "wevi_screen_capture", {{"max_edge", 1280}}));
  if (!ok_result(shot)) return std::nullopt;
  // One token serves all the clicks, so the timed part holds no screen capture.
  const std::string token = shot->at("result").at("structuredContent").at("snapshot_token");

  wevi_bench::ThrowawaySshd sshd;
  if (!sshd.ready()) return std::nullopt;
  wevi_bench::SshMaster master(sshd, root.path() / "ssh-control");
  if (!master.ready()) return std::nullopt;
  auto argv = master.client();
  for (const char* a : {"env", "DISPLAY=", "xdotool", "mousemove", "960", "540", "click", "1"}) argv.push_back(a);
  // Eight words were just added, so the seventh from the end is "DISPLAY=", right after "env".
  // Adding or removing a word in the list above moves this index.
  argv[argv.size() - 7] = "DISPLAY=" + screen->display();

  const auto ours_once = [&] {
    return ok_result(server.call(
        wevi_bench::tool_call(++id, "wevi_pointer_action", {{"snapshot_token", token}, {"x", 640}, {"y", 360}})));
  };
  const auto theirs_once = [&] { return wevi_bench::run_and_wait(argv); };
  // One of each before timing.
  if (!timed_click(*window, ours_once) || !timed_click(*window, theirs_once)) {
    std::fprintf(stderr, "click: a first click did not arrive\n");
    return std::nullopt;
  }
  std::vector<double> ours, theirs;
  for (int i = 0; i < kClicks; ++i) {
    const auto a = timed_click(*window, ours_once);
    const auto b = timed_click(*window, theirs_once);
    // One lost click drops the whole comparison, so both medians rest on 15 values.
    if (!a || !b) return std::nullopt;
    ours.push_back(*a);
    theirs.push_back(*b);
  }
  const double our_median = median_click(ours), their_median = median_click(theirs);
  std::printf("click wevi_pointer_action through wevi-remote --mcp: %.4f s per click\n", our_median);
  std::printf("click ssh (master connection) xdotool mousemove click 1: %.4f s per click\n", their_median);
  // Above 1 means our click is faster: 0.030 s against 0.010 s gives 3.
  return their_median / our_median;
}

}  // namespace

int main() {
  const auto ratio = click_vs_ssh_xdotool();
  if (!ratio) {
    std::fprintf(stderr, "click: the comparison did not run\n");
    return 1;
  }
  std::printf("ratio click_vs_ssh_xdotool %.2f\n", *ratio);
  return 0;
}
