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
#include "support/run_program.hpp"
#include "support/test_screen.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

extern char** environ;

namespace wevi_bench {

namespace {

using nlohmann::json;
using BenchClock = std::chrono::steady_clock;
constexpr int kShots = 15;

// `wevi-remote --mcp` with pipes on its standard input and output.
class StdioServer {
 public:
  StdioServer(const std::string& program, const std::string& data_dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    wevi_test::ScopedEnv env;
    env.set("WEVI_ZIVARA_DATA_DIR", data_dir);
    const char* argv[] = {program.c_str(), "--mcp", nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~StdioServer() {
    if (to_ >= 0) ::close(to_);  // end of input ends the server
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StdioServer(const StdioServer&) = delete;
  StdioServer& operator=(const StdioServer&) = delete;

  // The reply to one request, or none within 30 s.
  std::optional<json> call(const json& request) {
    const std::string line = request.dump() + "\n";
    for (std::size_t at = 0; at < line.size();) {
      const ssize_t n = ::write(to_, line.data() + at, line.size() - at);
      if (n <= 0) return std::nullopt;
      at += static_cast<std::size_t>(n);
    }
    const auto deadline = BenchClock::now() + std::chrono::seconds(30);
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        json reply = json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (reply.is_discarded()) return std::nullopt;
        return reply;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BenchClock::now()).count();
      pollfd p{from_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[1 << 16];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

json tool_call(int id, const std::string& name, json args) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", name}, {"arguments", std::move(args)}}}};
}

bool is_png(std::string_view bytes) { return bytes.size() > 8 && bytes.substr(0, 4) == "\x89PNG"; }

// The image block of a capture tool result decoded, when the call succeeded.
bool captured_png(const std::optional<json>& reply) {
  if (!reply || !reply->contains("result")) return false;
  const json& r = reply->at("result");
  if (r.value("isError", true)) return false;
  for (const auto& block : r.at("content"))
    if (block.value("type", "") == "image") {
      const auto png = wevi_zivara::ws::base64_decode(block.at("data").get<std::string>());
      return png && is_png(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    }
  return false;
}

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
  wevi_zivara::vault::save_saved_host_bookmarks(
      data, {wevi_zivara::vault::SavedHostBookmark{host.host_id, "Fixture", host.address(), wevi_test::kFixturePin,
                                                   host.key_hex}});
  StdioServer server(programs.wevi_remote, data.string());
  int id = 0;
  const auto init = server.call(json{{"jsonrpc", "2.0"},
                                     {"id", ++id},
                                     {"method", "initialize"},
                                     {"params",
                                      {{"protocolVersion", "2025-03-26"},
                                       {"capabilities", json::object()},
                                       {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}});
  const auto connected = server.call(tool_call(++id, "wevi_connect", {{"host_id", host.host_id}}));
  if (!server.started() || !init || !connected || connected->at("result").value("isError", true)) {
    std::fprintf(stderr, "snapshot: wevi-remote --mcp did not connect\n");
    return std::nullopt;
  }
  // One shot each before timing: the session's first picture, ffmpeg's caches.
  if (!captured_png(server.call(tool_call(++id, "wevi_screen_capture", {{"max_edge", 1280}})))) return std::nullopt;
  const std::vector<std::string> grab = {
      "ffmpeg", "-hide_banner",    "-loglevel", "error", "-f",  "x11grab",       "-video_size", "1920x1080",
      "-i",     screen->display(), "-frames:v", "1",     "-vf", "scale=1280:-1", "-c:v",        "png",
      "-f",     "image2pipe",      "-"};
  if (!is_png(wevi_test::run_program(grab, "").out)) return std::nullopt;

  std::vector<double> ours, theirs;
  for (int i = 0; i < kShots; ++i) {
    auto t0 = BenchClock::now();
    const auto reply = server.call(tool_call(++id, "wevi_screen_capture", {{"max_edge", 1280}}));
    ours.push_back(std::chrono::duration<double>(BenchClock::now() - t0).count());
    if (!captured_png(reply)) return std::nullopt;
    t0 = BenchClock::now();
    const auto r = wevi_test::run_program(grab, "");
    theirs.push_back(std::chrono::duration<double>(BenchClock::now() - t0).count());
    if (r.status != 0 || !is_png(r.out)) return std::nullopt;
  }
  const double our_median = median_of(ours), their_median = median_of(theirs);
  std::printf("snapshot wevi_screen_capture (1280, moving 1080p, through wevi-remote --mcp): %.4f s per shot\n",
              our_median);
  std::printf("snapshot ffmpeg -f x11grab scale=1280:-1 png: %.4f s per shot\n", their_median);
  return their_median / our_median;
}

}  // namespace wevi_bench
