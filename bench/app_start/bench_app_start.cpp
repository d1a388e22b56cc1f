// Start-up of the graphical application on a private Xvfb: the time from
// starting the process to its main window's page having loaded, 20 runs a
// side, the sides taking turns:
//   wevi-remote (its data directory made by a first, untimed start), ready
//   when its log says "window main page loaded";
//   a bare GTK + WebKitGTK program loading the same page (the embedded UI's
//   source folder) from a file, ready when it writes its ready file.
// Both run inside a network namespace of their own (loopback only) and are
// polled the same way. "ratio startup_vs_bare_webkit <x>": the bare
// program's median over ours (x > 1: ours starts faster).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace netns = wevi_test::netns;

constexpr int kRuns = 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds from the start of `argv` to `ready()`, or a negative value.
template <class Ready>
double timed_start(const std::string& ns, std::vector<std::string> argv, Ready ready) {
  const auto t0 = Clock::now();
  wevi_test::Peer p(std::move(argv), ns);
  const bool ok = wevi_test::wait_until(ready, 60s);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!ok) std::fprintf(stderr, "not ready: %s\n", p.describe().c_str());
  ::kill(p.pid(), SIGKILL);
  (void)p.wait_exit(10s);
  return ok ? ms : -1;
}

}  // namespace

int main() {
  if (const std::string why = netns::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench_app_start: %s\n", why.c_str());
    return 1;
  }
  auto x = wevi_test::Xvfb::start();
  if (!x) {
    std::fprintf(stderr, "bench_app_start: no Xvfb\n");
    return 1;
  }
  netns::Namespace ns("appstart");
  if (!ns.ok() || !ns.lo_up()) {
    std::fprintf(stderr, "bench_app_start: no network namespace\n");
    return 1;
  }
  wevi_test::TempDir tmp;
  for (const char* sub : {"home", "data", "runtime"}) {
    std::filesystem::create_directories(tmp.path() / sub);
    std::filesystem::permissions(tmp.path() / sub, std::filesystem::perms::owner_all);
  }
  wevi_test::ScopedEnv env;
  env.set("DISPLAY", x->display());
  env.set("HOME", (tmp.path() / "home").string());
  env.set("XDG_RUNTIME_DIR", (tmp.path() / "runtime").string());
  env.set("WEVI_ZIVARA_DATA_DIR", (tmp.path() / "data").string());
  env.set("NO_AT_BRIDGE", "1");
  env.set("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  env.unset("DBUS_SESSION_BUS_ADDRESS");

  const auto log = tmp.path() / "data" / "diagnostics" / "wevi-diag.log";
  const auto loaded = [&] { return wevi_test::file_text(log).find("window main page loaded") != std::string::npos; };
  const auto ready_file = tmp.path() / "bare.ready";
  const std::string page = std::string(WEVI_UI_PAGE);
  const auto ours = [&] {
    std::filesystem::remove(log);
    return timed_start(ns.name(), {WEVI_REMOTE_PATH}, loaded);
  };
  const auto bare = [&] {
    std::filesystem::remove(ready_file);
    return timed_start(ns.name(), {BARE_WEBKIT_PATH, page, ready_file.string()},
                       [&] { return std::filesystem::exists(ready_file); });
  };

  if (ours() < 0 || bare() < 0) return 1;  // untimed: the data directory and the caches
  std::vector<double> ours_ms, bare_ms;
  for (int i = 0; i < kRuns; ++i) {
    const double a = ours(), b = bare();
    if (a < 0 || b < 0) return 1;
    ours_ms.push_back(a);
    bare_ms.push_back(b);
  }
  const double o = median(ours_ms), b = median(bare_ms);
  std::printf("app start to loaded page: ours %.1f ms, bare WebKitGTK %.1f ms (medians of %d)\n", o, b, kRuns);
  std::printf("ratio startup_vs_bare_webkit %.3f\n", b / o);
  return 0;
}
