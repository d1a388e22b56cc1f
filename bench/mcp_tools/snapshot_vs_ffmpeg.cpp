// The snapshot comparison of bench_mcp_tools: our capture tool's round trip on a running
// `wevi-remote --mcp` session (connected once, before timing) against a fresh
// `ffmpeg -f x11grab` per shot, as an agent without our tools takes one. Median of 15
// shots each, interleaved; every picture is checked to be a PNG outside the timing.
#include "snapshot_vs_ffmpeg.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/host_fixture/child_host.hpp"
#include "support/mcp_stdio_server.hpp"
#include "support/run_program.hpp"
#include "support/test_screen.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

extern char** environ;

namespace wevi_bench {

namespace {

using nlohmann::json;
using BenchClock = std::chrono::steady_clock;
constexpr int kShots = 15;

// Asks for more than the eight bytes of a PNG signature and compares the first four. The hex
// escape ends after 89 because P is not a hex digit.
bool is_png(std::string_view bytes) { return bytes.size() > 8 && bytes.substr(0, 4) == "\x89PNG"; }

// The image block of a capture tool result decoded, when the call succeeded.
bool captured_png(const std::optional<json>& reply) {
  // Fails on a missing reply, a reply without "result", and a result whose "isError" is true or
  // absent.
  if (!reply || !reply->contains("result")) return false;
  const json& r = reply->at("result");
  if (r.value("isError", true)) return false;
  for (const auto& block : r.at("content"))
    if (block.value("type", "") == "image") {
      // The decoded bytes stay in png while is_png looks at them through a view. The first image
      // block decides, and later ones are not looked at.
      const auto png = wevi_zivara::ws::base64_decode(block.at("data").get<std::string>());
      return png && is_png(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    }
  return false;
}

// Works on a copy, since nth_element reorders it. For 15 shots this is the eighth smallest time.
// An empty list is not allowed.
double median_of(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

std::optional<double> snapshot_vs_ffmpeg_x11grab(const SnapshotBenchPrograms& programs) {
  const auto screen = wevi_test::TestScreen::start();
  if (!screen || !screen->solid() || !screen->start_moving()) {
    std::fprintf(stderr, "snapshot: no Xvfb with ffmpeg's moving picture\n");
    return std::nullopt;
  }
  wevi_test::TempDir root;
  wevi_test::ChildHost host(root.path(), programs.host_fixture,
                            wevi_test::ChildHostOptions{screen->display(), json{{"mcp_allow_screen_capture", true}}});
  if (host.start() == 0) {
    std::fprintf(stderr, "snapshot: the host did not start: %s\n", host.describe().c_str());
    return std::nullopt;
  }
  const auto data = root.path() / "mcp-data";
  std::filesystem::create_directories(data);
  // Must be in place before wevi_connect, which passes only the host_id. The server is started on
  // this same directory.
  wevi_zivara::vault::save_saved_host_bookmarks(data, {host.bookmark()});
  StdioServer server(programs.wevi_remote, data.string());
  int id = 0;
  const bool init = server.initialize(++id);
  const auto connected = server.call(tool_call(++id, "wevi_connect", {{"host_id", host.host_id}}));
  if (!server.started() || !init || !connected || connected->at("result").value("isError", true)) {
    std::fprintf(stderr, "snapshot: wevi-remote --mcp did not connect\n");
    return std::nullopt;
  }
  // One shot each before timing: the session's first picture, ffmpeg's caches.
  if (!captured_png(server.call(tool_call(++id, "wevi_screen_capture", {{"max_edge", 1280}})))) return std::nullopt;
  // Grabs one frame of the full screen. A scale of 1280:-1 keeps the aspect ratio, so 1920x1080
  // becomes 1280x720, the size that max_edge 1280 asks of our tool. The last "-" sends the PNG to
  // standard output, where run_program picks it up.
  const std::vector<std::string> grab = {
      "ffmpeg", "-hide_banner",    "-loglevel", "error", "-f",  "x11grab",       "-video_size", "1920x1080",
      "-i",     screen->display(), "-frames:v", "1",     "-vf", "scale=1280:-1", "-c:v",        "png",
      "-f",     "image2pipe",      "-"};
  if (!is_png(wevi_test::run_program(grab, "").out)) return std::nullopt;

  std::vector<double> ours, theirs;
  for (int i = 0; i < kShots; ++i) {
    auto t0 = BenchClock::now();
    const auto reply = server.call(tool_call(++id, "wevi_screen_capture", {{"max_edge", 1280}}));
    // The clock stops once the reply is here, so its transport as base64 text counts, but the
    // decoding in captured_png does not.
    ours.push_back(std::chrono::duration<double>(BenchClock::now() - t0).count());
    if (!captured_png(reply)) return std::nullopt;
    // Started anew, so that checking our picture is not charged to ffmpeg.
    t0 = BenchClock::now();
    const auto r = wevi_test::run_program(grab, "");
    // Covers the whole life of the ffmpeg process, from its start to the end of its output.
    theirs.push_back(std::chrono::duration<double>(BenchClock::now() - t0).count());
    // Both the exit status and the picture must be good. One bad shot on either side ends the
    // comparison without a ratio, so the medians below always have 15 values each.
    if (r.status != 0 || !is_png(r.out)) return std::nullopt;
  }
  const double our_median = median_of(ours), their_median = median_of(theirs);
  std::printf("snapshot wevi_screen_capture (1280, moving 1080p, through wevi-remote --mcp): %.4f s per shot\n",
              our_median);
  std::printf("snapshot ffmpeg -f x11grab scale=1280:-1 png: %.4f s per shot\n", their_median);
  // For example, 0.30 s for ffmpeg and 0.10 s for ours give 3.
  return their_median / our_median;
}

}  // namespace wevi_bench
