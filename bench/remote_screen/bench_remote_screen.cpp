// The live screen measured from outside, against two VNC servers on the same Xvfb at 1920x1080:
// our host (the host fixture as a child process) with our controller library watching its
// frame store, Debian's X0tigervnc (tigervnc-scraping-server) and x11vnc with the small RFB
// client of tests/peers, each watching the same probe pixel.
//
// Contents: a static desktop with a 200x200 window repainted whole at 10 Hz, in a new colour
// each time ("static") or with a 20 px bar moved on each time ("static_bar"); ffmpeg's testsrc2
// at 1080p30 full screen ("moving"). For each server, first a round of host CPU from /proc (the
// server's process and, beside it, Xvfb's), pictures a second and bytes a second; then, in a
// round of its own, since the probe window on top changes what a server does, the time from a
// 60x60 window changing colour to the first picture that shows it (spaced at random).
// Loopback: server and viewer on 127.0.0.1 (our host sends raw stills, the VNC servers Raw),
// inside a namespace of their own when namespaces can be made here, so that its loopback counts
// their bytes alone. Between two namespaces (our host on a LAN link, so zlib stills; the VNC
// servers ZRLE): the bytes that reached the viewer's end of the veth.
//
//   bench_remote_screen [--seconds S] [--runs N] [--samples K] [--only TEXT] [--budget B]
//     defaults 10 s, 1 run, 30 samples, every case (else those whose name holds TEXT), B 300 s
//
// The bench bounds its own time: it starts no case that would end past B seconds, a case still
// running then is cut short, and SIGTERM, SIGINT or SIGHUP stop it at once; it then prints what
// it measured so far and why it stopped, and removes its namespaces (itself, and exits, should
// the run not come back within 20 s of the stop).
//
// CPU and rates are the median over the runs, latencies pooled over the runs. Prints the raw
// figures of every server and the closing "ratio" lines (the peer's figure over ours).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "support/host_fixture/child_host.hpp"
#include "support/io_loop.hpp"
#include "support/netns.hpp"
#include "support/ns_loop.hpp"
#include "support/ports.hpp"
#include "support/temp_files.hpp"
#include "support/xvfb.hpp"
#include "viewers.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"
// Xlib last: its macros (None, Status, Bool) would rewrite the headers above.
#include "screen_scene.hpp"

namespace {

using namespace wevi_bench::remote_screen;
namespace cl = wevi_zivara::client;
namespace netns = wevi_test::netns;
using wevi_test::rfb::RfbEncoding;

struct Options {
  int seconds = 10;
  int runs = 1;
  int samples = 30;
  int budget = 300;  // seconds for the whole bench
  std::string only;  // runs only the cases whose name holds this
};

enum class Server { ours, x0vncserver, x11vnc };
enum class Content { still, still_bar, moving };

struct Case {
  std::string name;  // "<content>/<link>/<server>"
  Content content;
  bool namespaces;  // between the two namespaces (else on loopback)
  Server server;
  RfbEncoding encoding;  // the VNC servers'
  bool latency;
};

const std::vector<Case> kCases = {
    {"static/loopback/ours", Content::still, false, Server::ours, RfbEncoding::raw, true},
    {"static/loopback/x0vncserver_raw", Content::still, false, Server::x0vncserver, RfbEncoding::raw, true},
    {"static/loopback/x11vnc_zrle", Content::still, false, Server::x11vnc, RfbEncoding::zrle, true},
    {"static/namespaces/ours", Content::still, true, Server::ours, RfbEncoding::raw, false},
    {"static/namespaces/x0vncserver_zrle", Content::still, true, Server::x0vncserver, RfbEncoding::zrle, false},
    {"static/namespaces/x11vnc_zrle", Content::still, true, Server::x11vnc, RfbEncoding::zrle, false},
    {"static_bar/loopback/ours", Content::still_bar, false, Server::ours, RfbEncoding::raw, false},
    {"static_bar/loopback/x0vncserver_raw", Content::still_bar, false, Server::x0vncserver, RfbEncoding::raw, false},
    {"static_bar/namespaces/ours", Content::still_bar, true, Server::ours, RfbEncoding::raw, false},
    {"static_bar/namespaces/x0vncserver_zrle", Content::still_bar, true, Server::x0vncserver, RfbEncoding::zrle, false},
    {"moving/loopback/ours", Content::moving, false, Server::ours, RfbEncoding::raw, true},
    {"moving/loopback/x0vncserver_raw", Content::moving, false, Server::x0vncserver, RfbEncoding::raw, true},
    {"moving/loopback/x11vnc_zrle", Content::moving, false, Server::x11vnc, RfbEncoding::zrle, true},
    {"moving/namespaces/ours", Content::moving, true, Server::ours, RfbEncoding::raw, false},
    {"moving/namespaces/x0vncserver_zrle", Content::moving, true, Server::x0vncserver, RfbEncoding::zrle, false},
};

// Why the bench stops before its end, given once; the measuring loops look at it.
class Stop {
 public:
  void request(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (stopped_.exchange(true)) return;
    why_ = why;
  }
  bool requested() const { return stopped_; }
  std::string why() const {
    std::lock_guard lock(mutex_);
    return why_;
  }

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::string why_;
};
Stop g_stop;

int g_signal_pipe[2] = {-1, -1};
extern "C" void on_stop_signal(int sig) {
  const auto b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const auto n = ::write(g_signal_pipe[1], &b, 1);
}

// Turns a stop signal, or the end of the budget, into a stop request; should the run not come
// back within kUnwindLimit of it, removes the bench's namespaces itself (their processes with
// them) and exits, so that nothing is left behind however the bench ends.
class Watchdog {
 public:
  static constexpr auto kUnwindLimit = std::chrono::seconds(20);

  explicit Watchdog(Clock::time_point deadline, int budget_s) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) std::perror("pipe2");
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    thread_ = std::thread([this, deadline, budget_s] { run(deadline, budget_s); });
  }
  ~Watchdog() {
    on_stop_signal(0);  // the run came back
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Namespaces to remove should the run not come back.
  void guard(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    namespaces_ = std::move(names);
  }

 private:
  // The signal that came (0: the run came back), or none by `until`.
  static std::optional<int> next_signal(Clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{g_signal_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
      unsigned char b = 0;
      if (::read(g_signal_pipe[0], &b, 1) == 1) return b;
    }
  }
  void run(Clock::time_point deadline, int budget_s) {
    auto sig = next_signal(deadline);
    if (sig == 0) return;
    g_stop.request(sig ? "SIG" + std::string(::sigabbrev_np(*sig)) + " came"
                       : "the time bound of " + std::to_string(budget_s) + " s passed");
    const auto limit = Clock::now() + kUnwindLimit;
    while ((sig = next_signal(limit)))
      if (*sig == 0) return;
    std::printf("stopped: %s, and the run did not come back within %lld s: its namespaces go now\n",
                g_stop.why().c_str(), static_cast<long long>(kUnwindLimit.count()));
    std::fflush(stdout);
    std::lock_guard lock(mutex_);
    for (const auto& ns : namespaces_) {
      std::vector<pid_t> pids;
      std::istringstream in(netns::capture("ip netns pids " + ns + " 2>/dev/null"));
      for (pid_t p; in >> p;) pids.push_back(p);
      netns::stop_processes(pids);
      netns::run_quiet("ip netns del " + ns);
    }
    std::_Exit(2);
  }

  std::mutex mutex_;
  std::vector<std::string> namespaces_;
  std::thread thread_;
};

// A loop for our controller's coroutines on a thread of this namespace.
class RootLoop : public wevi_test::IoLoop {
 public:
  RootLoop() {
    threads_.emplace_back([this] { wevi_zivara::rt::run_in_this_thread(io()); });
  }
};

// Processor seconds a process and its collected children used so far; none once it is gone.
std::optional<double> cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string v; fields >> v;) f.push_back(v);
  if (f.size() < 15) return std::nullopt;  // f[0] is field 3 (state): utime is f[11]
  double ticks = 0;
  for (int i = 11; i <= 14; ++i) ticks += std::stod(f[i]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The two namespaces: servers in a (10.77.0.1), viewers in b (10.77.0.2), or both in a on its
// loopback.
struct Namespaces {
  netns::Pair pair;
  netns::NsLoop loop{pair.b.name()};    // our controller's coroutines, in b
  netns::NsLoop loop_a{pair.a.name()};  // and in a, for its loopback
  bool ok() const { return pair.ok && loop.ok() && loop_a.ok(); }
  // Bytes that reached the viewer: at b's end of the veth, or on a's loopback.
  std::optional<std::uint64_t> received(bool lan) {
    const auto& ns = lan ? pair.b.name() : pair.a.name();
    return netns::in_netns(ns, [&] { return netns::rx_bytes_here(lan ? pair.veth_b : std::string("lo")); });
  }
};

// Where a case's server and viewer run: both in the root namespace's loopback (`ns` none), both
// on a's loopback, or the server in a and the viewer in b.
struct Place {
  Namespaces* ns = nullptr;
  bool lan = false;
  std::string ip() const { return lan ? "10.77.0.1" : "127.0.0.1"; }
  std::string server_ns() const { return ns ? ns->pair.a.name() : std::string(); }
  std::string viewer_ns() const { return !ns ? std::string() : lan ? ns->pair.b.name() : ns->pair.a.name(); }
  std::optional<std::uint64_t> received() const { return ns ? ns->received(lan) : std::nullopt; }
};

// One server with its viewer connected; stops both when it goes.
class Running {
 public:
  virtual ~Running() = default;
  std::vector<pid_t> pids;  // whose processor time counts as the host's
  std::unique_ptr<Viewer> viewer;
};

class VncRunning final : public Running {
 public:
  std::unique_ptr<wevi_test::Peer> server;
  ~VncRunning() override { viewer.reset(); }  // before the server
};

class OurRunning final : public Running {
 public:
  OurRunning(const std::filesystem::path& root, const std::string& display, const std::string& ns)
      : host(root, HOST_FIXTURE_PATH, wevi_test::ChildHostOptions{display, nlohmann::json::object(), ns}) {}
  ~OurRunning() override {
    viewer.reset();
    if (client) {
      client->disconnect();
      wevi_test::wait_until([&] { return client.use_count() == 1; }, std::chrono::seconds(10));
      client.reset();
    }
    root_loop.reset();
    host.stop();
  }
  wevi_test::ChildHost host;
  std::unique_ptr<RootLoop> root_loop;
  std::shared_ptr<cl::WrpZivaraClient> client;
};

std::expected<std::unique_ptr<Running>, std::string> start_vnc(const Case& c, const std::string& display,
                                                               const Place& at) {
  const std::string ip = at.ip();
  const std::uint16_t port =
      at.ns ? netns::in_netns(at.server_ns(), [&] { return wevi_test::free_port(ip); }) : wevi_test::free_port(ip);
  if (port == 0) return std::unexpected("no free port");
  std::vector<std::string> argv;
  if (c.server == Server::x0vncserver)
    argv = {"X0tigervnc",     "-display", display,      "-rfbport", std::to_string(port),
            "-SecurityTypes", "None",     "-interface", ip,         "-AlwaysShared"};
  else
    argv = {"x11vnc", "-display", display,   "-rfbport", std::to_string(port), "-listen", ip,
            "-nopw",  "-forever", "-shared", "-noipv6",  "-nolookup",          "-quiet"};
  auto r = std::make_unique<VncRunning>();
  r->server = std::make_unique<wevi_test::Peer>(argv, at.server_ns());
  if (!r->server->wait_listening(wevi_test::Proto::Tcp, ip, port)) return std::unexpected(r->server->describe());
  r->pids = {r->server->pid()};
  auto connect = [&] { return wevi_test::rfb::RfbClient::connect(ip, port, c.encoding); };
  auto client = at.ns ? netns::in_netns(at.viewer_ns(), [&] { return std::optional(connect()); })
                            .value_or(std::unexpected(std::string("the viewer's namespace was not entered")))
                      : connect();
  if (!client) return std::unexpected("RFB: " + client.error());
  r->viewer = std::make_unique<RfbViewer>(std::move(*client), Flipper::kProbeX, Flipper::kProbeY);
  return r;
}

std::expected<std::unique_ptr<Running>, std::string> start_ours(const std::filesystem::path& root,
                                                                const std::string& display, const Place& at) {
  auto r = std::make_unique<OurRunning>(root, display, at.server_ns());
  if (r->host.start() == 0) return std::unexpected("our host did not start: " + r->host.describe());
  r->pids = {r->host.peer().pid()};
  cl::ConnectArgs a;
  a.address = at.ip() + ":" + std::to_string(r->host.port);
  a.client_name = "Bench Viewer";
  a.client_platform = "linux";
  a.security_pin = wevi_test::kFixturePin;
  if (!at.ns) r->root_loop = std::make_unique<RootLoop>();
  wevi_test::IoLoop& loop = !at.ns   ? static_cast<wevi_test::IoLoop&>(*r->root_loop)
                            : at.lan ? static_cast<wevi_test::IoLoop&>(at.ns->loop)
                                     : static_cast<wevi_test::IoLoop&>(at.ns->loop_a);
  auto client = loop.run(cl::connect_with_account(std::move(a), {}));
  if (!client) return std::unexpected("connect: " + client.error());
  r->client = *client;
  auto sub = loop.run(r->client->subscribe_stream_with_codecs("display-0", 60, {}));
  if (!sub) return std::unexpected("subscribe: " + sub.error());
  r->viewer = std::make_unique<OurViewer>(r->client, Flipper::kProbeX, Flipper::kProbeY);
  return r;
}

struct Figures {
  double host_cpu = 0;  // per cent of one processor
  double xvfb_cpu = 0;
  double pictures_per_s = 0;
  std::optional<double> bytes_per_s;
  std::vector<double> latencies_ms;
};

constexpr const char* kStopped = "stopped before its end";

std::expected<Figures, std::string> measure(Running& r, pid_t xvfb, const Place& at, const std::string& display,
                                            bool latency, const Options& o) {
  bool first = false;
  for (int i = 0; i < 60 && !first && !g_stop.requested(); ++i)
    first = r.viewer->log.wait_pictures(1, std::chrono::seconds(1));
  if (g_stop.requested()) return std::unexpected(kStopped);
  if (!first) return std::unexpected("no first picture");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the start
  auto cpu = [&] {
    double sum = 0;
    for (pid_t p : r.pids) sum += cpu_seconds(p).value_or(0);
    return sum;
  };
  const double c0 = cpu(), x0 = cpu_seconds(xvfb).value_or(0);
  const auto p0 = r.viewer->log.pictures();
  const auto b0 = at.received();
  const auto t0 = Clock::now();
  for (int i = 0; i < o.seconds * 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto e = r.viewer->error(); !e.empty()) return std::unexpected(e);
    if (g_stop.requested()) return std::unexpected(kStopped);
  }
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  Figures f;
  f.host_cpu = (cpu() - c0) / span * 100;
  f.xvfb_cpu = (cpu_seconds(xvfb).value_or(0) - x0) / span * 100;
  f.pictures_per_s = static_cast<double>(r.viewer->log.pictures() - p0) / span;
  if (const auto b1 = at.received(); b0 && b1) f.bytes_per_s = static_cast<double>(*b1 - *b0) / span;
  if (!latency) return f;
  // The latency round: the probe window on top only now.
  const auto shown = Clock::now();
  Flipper flipper(display);
  if (!flipper.ok()) return std::unexpected("the probe window did not open");
  if (!r.viewer->log.wait_probe(flipper.colour(), shown, std::chrono::seconds(5)))
    return std::unexpected("the probe window never showed");
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap_ms(60, 160);
  for (int i = 0; i < o.samples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
    if (g_stop.requested()) return std::unexpected(kStopped);
    const auto start = Clock::now();
    const auto colour = flipper.flip();
    const auto seen = r.viewer->log.wait_probe(colour, start, std::chrono::seconds(5));
    if (!seen) return std::unexpected("flip " + std::to_string(i) + " not seen");
    f.latencies_ms.push_back(std::chrono::duration<double, std::milli>(*seen - start).count());
  }
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Summary {
  double host_cpu = 0, xvfb_cpu = 0, pictures_per_s = 0;
  std::optional<double> bytes_per_s;
  std::optional<double> p50, p95;
  double total_cpu() const { return host_cpu + xvfb_cpu; }
};

Summary summarise(const std::vector<Figures>& runs) {
  std::vector<double> cpu, xvfb, pictures, bytes, lat;
  for (const auto& f : runs) {
    cpu.push_back(f.host_cpu);
    xvfb.push_back(f.xvfb_cpu);
    pictures.push_back(f.pictures_per_s);
    if (f.bytes_per_s) bytes.push_back(*f.bytes_per_s);
    lat.insert(lat.end(), f.latencies_ms.begin(), f.latencies_ms.end());
  }
  Summary s{median(cpu), median(xvfb), median(pictures), std::nullopt, std::nullopt, std::nullopt};
  if (!bytes.empty()) s.bytes_per_s = median(bytes);
  if (!lat.empty()) {
    s.p50 = percentile(lat, 0.5);
    s.p95 = percentile(lat, 0.95);
  }
  return s;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--only") o.only = argv[i + 1];
    const int v = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--seconds") o.seconds = v;
    if (k == "--runs") o.runs = v;
    if (k == "--samples") o.samples = v;
    if (k == "--budget") o.budget = v;
  }
  return o;
}

void print_summary(const std::map<std::string, std::vector<Figures>>& results, const Options& o) {
  std::map<std::string, Summary> s;
  std::printf("\nsummary over %d runs of %d s (CPU and rates: median; latency: %d samples a run, pooled)\n", o.runs,
              o.seconds, o.samples);
  for (const Case& c : kCases) {
    const auto it = results.find(c.name);
    if (it == results.end()) continue;
    const Summary v = s[c.name] = summarise(it->second);
    std::printf("%-40s host %5.1f %% + Xvfb %5.1f %% = %5.1f %%, %5.1f pictures/s", c.name.c_str(), v.host_cpu,
                v.xvfb_cpu, v.total_cpu(), v.pictures_per_s);
    if (v.bytes_per_s) std::printf(", %9.1f KB/s", *v.bytes_per_s / 1000);
    if (v.p50) std::printf(", latency p50 %.1f / p95 %.1f ms", *v.p50, *v.p95);
    std::printf("\n");
  }
  auto ratio = [&](const char* name, const std::string& peer, const std::string& ours,
                   const std::function<std::optional<double>(const Summary&)>& figure) {
    if (!s.contains(peer) || !s.contains(ours)) return;
    const auto p = figure(s[peer]), q = figure(s[ours]);
    if (p && q && *q > 0) std::printf("ratio %s %.3f\n", name, *p / *q);
  };
  auto cpu = [](const Summary& v) -> std::optional<double> { return v.total_cpu(); };
  auto p50 = [](const Summary& v) { return v.p50; };
  auto bytes = [](const Summary& v) { return v.bytes_per_s; };
  ratio("static_cpu_vs_x0vncserver", "static/loopback/x0vncserver_raw", "static/loopback/ours", cpu);
  ratio("static_latency_vs_x0vncserver", "static/loopback/x0vncserver_raw", "static/loopback/ours", p50);
  ratio("static_bar_cpu_vs_x0vncserver_raw", "static_bar/loopback/x0vncserver_raw", "static_bar/loopback/ours", cpu);
  ratio("static_bar_cpu_vs_x0vncserver_zrle", "static_bar/namespaces/x0vncserver_zrle", "static_bar/namespaces/ours",
        cpu);
  ratio("moving_cpu_vs_x0vncserver_zrle", "moving/namespaces/x0vncserver_zrle", "moving/namespaces/ours", cpu);
  ratio("moving_cpu_vs_x0vncserver_raw", "moving/loopback/x0vncserver_raw", "moving/loopback/ours", cpu);
  ratio("moving_latency_vs_x0vncserver", "moving/loopback/x0vncserver_raw", "moving/loopback/ours", p50);
  ratio("static_bytes_vs_x0vncserver_zrle", "static/namespaces/x0vncserver_zrle", "static/namespaces/ours", bytes);
  ratio("static_bar_bytes_vs_x0vncserver_zrle", "static_bar/namespaces/x0vncserver_zrle", "static_bar/namespaces/ours",
        bytes);
  ratio("static_bar_bytes_vs_x0vncserver_raw", "static_bar/loopback/x0vncserver_raw", "static_bar/loopback/ours",
        bytes);
  ratio("moving_bytes_vs_x0vncserver_zrle", "moving/namespaces/x0vncserver_zrle", "moving/namespaces/ours", bytes);
  ratio("moving_bytes_vs_x0vncserver_raw", "moving/loopback/x0vncserver_raw", "moving/loopback/ours", bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(o.budget);
  Watchdog watchdog(deadline, o.budget);  // before anything it may have to clean up
  wevi_test::TempDir data;
  wevi_zivara::e2ee::init_global_pinned_hosts(data.path() / "pins");
  auto x = wevi_test::Xvfb::start("1920x1080x24");
  if (!x) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  std::unique_ptr<Namespaces> ns;
  if (const auto why = netns::unavailable_reason(); why.empty()) {
    ns = std::make_unique<Namespaces>();
    watchdog.guard({ns->pair.a.name(), ns->pair.b.name()});
    if (!ns->ok()) ns.reset();
  } else {
    std::printf("namespaces: %s; the cases between namespaces are left out, and loopback's bytes unknown\n",
                why.c_str());
  }

  std::map<std::string, std::vector<Figures>> results;
  // The longest case so far, for whether the next one still fits in the budget.
  Clock::duration longest = std::chrono::seconds(o.seconds + 10);
  for (int run = 0; run < o.runs && !g_stop.requested(); ++run) {
    for (const Content content : {Content::still, Content::still_bar, Content::moving}) {
      if (g_stop.requested()) break;
      std::unique_ptr<Repainter> repainter;
      std::unique_ptr<wevi_test::Peer> moving;
      if (content == Content::moving) {
        moving = start_moving_picture(x->display());
        if (!moving) {
          std::printf("ffmpeg's moving picture did not start; the moving cases are left out\n");
          continue;
        }
      } else {
        repainter = std::make_unique<Repainter>(x->display(), content == Content::still_bar);
      }
      for (const Case& c : kCases) {
        if (c.content != content || (c.namespaces && !ns) || c.name.find(o.only) == std::string::npos) continue;
        if (Clock::now() + longest > deadline)
          g_stop.request("the next case would end past the time bound of " + std::to_string(o.budget) + " s");
        if (g_stop.requested()) break;
        const auto case_start = Clock::now();
        wevi_test::TempDir root;
        const Place at{ns.get(), c.namespaces};
        auto running =
            c.server == Server::ours ? start_ours(root.path(), x->display(), at) : start_vnc(c, x->display(), at);
        if (!running) {
          std::printf("%s run %d: did not start: %s\n", c.name.c_str(), run + 1, running.error().c_str());
          continue;
        }
        auto f = measure(**running, x->pid(), at, x->display(), c.latency, o);
        running->reset();
        longest = std::max(longest, Clock::now() - case_start);
        if (!f) {
          std::printf("%s run %d: %s\n", c.name.c_str(), run + 1, f.error().c_str());
          continue;
        }
        std::printf("%s run %d: host %.1f %% + Xvfb %.1f %%, %.1f pictures/s", c.name.c_str(), run + 1, f->host_cpu,
                    f->xvfb_cpu, f->pictures_per_s);
        if (f->bytes_per_s) std::printf(", %.1f KB/s", *f->bytes_per_s / 1000);
        if (!f->latencies_ms.empty()) std::printf(", latency p50 %.1f ms", percentile(f->latencies_ms, 0.5));
        std::printf("\n");
        std::fflush(stdout);
        results[c.name].push_back(std::move(*f));
      }
    }
  }
  if (g_stop.requested())
    std::printf("stopped after %.0f s: %s; the figures below are those measured so far\n",
                std::chrono::duration<double>(Clock::now() - started).count(), g_stop.why().c_str());
  print_summary(results, o);
  std::fflush(stdout);
  return 0;
}
