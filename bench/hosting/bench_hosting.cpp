// Pointer moves from our controller through our host (the host fixture's code
// in this process, hosting a test Xvfb) until a test window on that display
// sees each MotionNotify, against ssh to a throw-away sshd on loopback (one
// master connection open) running `xdotool mousemove X Y` per move on the
// same display. Prints the median time of a move of each and
// "ratio remote_input_vs_ssh_xdotool <x>" (ssh's time over ours).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "app/desktop_capture/capture.hpp"
#include "app/desktop_capture/cursor.hpp"
#include "app/desktop_input/input.hpp"
#include "support/host_fixture/fixture_host.hpp"
#include "support/sshd.hpp"
#include "support/temp_files.hpp"
#include "support/x11_test_window.hpp"
#include "support/xvfb.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"

namespace {

namespace pf = wevi_zivara_app_lib::desktop_host::platform;
namespace cl = wevi_zivara::client;
using Packet = wevi_proto::wire::WrpInputPacket;
using SteadyClock = std::chrono::steady_clock;

constexpr int kMoves = 200;
constexpr int kSshMoves = 20;

double ms_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// Alternating targets, so that every move is a motion.
std::pair<int, int> target(int i) { return i % 2 == 0 ? std::pair{300, 200} : std::pair{900, 700}; }

bool seen_at(wevi_test::X11TestWindow& w, int x, int y) {
  return w
      .wait_for([&](const wevi_test::SeenEvent& e) { return e.type == MotionNotify && e.x == x && e.y == y; },
                std::chrono::seconds(30))
      .has_value();
}

class NoUinput final : public pf::UinputOpener {
 public:
  std::optional<pf::UinputFds> open() override { return std::nullopt; }
};

std::optional<double> ours_move_ms(const std::string& display, wevi_test::X11TestWindow& window) {
  pf::HostEnv env = pf::HostEnv::from_process();
  env.set("DISPLAY", display);
  pf::LinuxDesktop desktop(env);
  pf::ScreenCapture capture(desktop);
  pf::WheelAccumulator wheel;
  pf::LinuxInput input(desktop, std::make_unique<NoUinput>(), &wheel);
  pf::CursorTracker cursor(env, capture.cursor_in_video);
  wevi_test::host_fixture::FixtureOptions o;
  o.lan_discovery = false;
  o.port_mapping = false;
  o.backend.env = env;
  o.backend.desktop = &desktop;
  o.backend.capture = &capture;
  o.backend.input = &input;
  o.backend.cursor = &cursor;
  auto host = wevi_test::host_fixture::start_fixture_host(std::move(o));
  if (!host) {
    std::fprintf(stderr, "host: %s\n", host.error().c_str());
    return std::nullopt;
  }
  std::optional<double> result;
  {
    wevi_zivara::rt::Runtime rt(2);
    cl::ConnectArgs a;
    a.address = "127.0.0.1:" + std::to_string(host->port);
    a.client_name = "Bench Controller";
    a.client_platform = "linux";
    a.security_pin = host->backend->status_view().dynamic_token;
    auto fut =
        asio::co_spawn(asio::make_strand(rt.executor()), cl::connect_with_account(std::move(a), {}), asio::use_future);
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    auto client = fut.get();
    if (!client) {
      std::fprintf(stderr, "connect: %s\n", client.error().c_str());
    } else {
      std::vector<double> runs;
      for (int i = 0; i < kMoves; ++i) {
        const auto [x, y] = target(i);
        const auto px = static_cast<std::int32_t>((x * 65535 + 1918) / 1919),
                   py = static_cast<std::int32_t>((y * 65535 + 1078) / 1079);
        const auto t0 = SteadyClock::now();
        if (!(*client)->send_input_now(Packet::Pointer{false, 0, px, py}) || !seen_at(window, x, y)) {
          std::fprintf(stderr, "our move %d not seen\n", i);
          break;
        }
        runs.push_back(ms_since(t0));
      }
      if (runs.size() == kMoves) result = median(runs);
      (*client)->disconnect();
    }
  }
  host->backend->emergency_stop("bench over");
  return result;
}

std::optional<double> ssh_xdotool_move_ms(const std::string& display, wevi_test::X11TestWindow& window) {
  wevi_bench::ThrowawaySshd sshd;
  if (!sshd.ready()) return std::nullopt;
  wevi_test::TempDir dir;
  wevi_bench::SshMaster master(sshd, dir.path() / "master");
  if (!master.ready()) return std::nullopt;
  std::vector<double> runs;
  for (int i = 0; i < kSshMoves; ++i) {
    const auto [x, y] = target(i);
    auto argv = master.client();
    argv.insert(argv.end(),
                {"env", "DISPLAY=" + display, "xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    const auto t0 = SteadyClock::now();
    if (!wevi_bench::run_and_wait(argv) || !seen_at(window, x, y)) {
      std::fprintf(stderr, "ssh move %d not seen\n", i);
      return std::nullopt;
    }
    runs.push_back(ms_since(t0));
  }
  return median(runs);
}

}  // namespace

int main() {
  wevi_test::TempDir data;
  ::setenv("WEVI_ZIVARA_DATA_DIR", (data.path() / "wevi").c_str(), 1);
  std::filesystem::create_directory(data.path() / "wevi");
  std::filesystem::permissions(data.path() / "wevi", std::filesystem::perms::owner_all);
  wevi_zivara::e2ee::init_global_pinned_hosts(data.path() / "pins");
  auto x = wevi_test::Xvfb::start();
  std::unique_ptr<wevi_test::X11TestWindow> window;
  if (x) window = wevi_test::X11TestWindow::open(x->display());
  if (!window) {
    std::fprintf(stderr, "Xvfb or the test window did not start\n");
    return 1;
  }
  const auto ours = ours_move_ms(x->display(), *window);
  const auto ssh = ssh_xdotool_move_ms(x->display(), *window);
  if (ours) std::printf("pointer_move/ours: %.3f ms (median of %d)\n", *ours, kMoves);
  if (ssh) std::printf("pointer_move/ssh_xdotool: %.1f ms (median of %d)\n", *ssh, kSshMoves);
  if (!ssh) std::printf("pointer_move/ssh_xdotool: no sshd on loopback, left out\n");
  if (ours && ssh) std::printf("ratio remote_input_vs_ssh_xdotool %.1f\n", *ssh / *ours);
  return ours ? 0 : 1;
}
