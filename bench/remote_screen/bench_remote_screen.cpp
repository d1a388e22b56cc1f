// The live screen measured from outside, against two VNC servers on the same Xvfb at 1920x1080:
// our host (the host fixture as a child process) with our controller library watching its
// frame store, Debian's X0tigervnc (tigervnc-scraping-server) and x11vnc with the small RFB
// client of tests/peers, each watching the same probe pixel.
//
// Contents: a static desktop with a 200x200 window repainted at 10 Hz; ffmpeg's testsrc2 at
// 1080p30 full screen. For each server: host CPU over the run from /proc (the server's
// process and, beside it, Xvfb's), pictures a second, and on loopback the time from a 60x60
// window changing colour to the first picture that shows it (50 samples, spaced at random).
// Between two namespaces (our host on a LAN link, so zlib stills; the VNC servers with ZRLE)
// the bytes a second that reached the viewer's end of the veth.
//
//   bench_remote_screen [--seconds S] [--runs N] [--samples K] [--only TEXT]
//     defaults 30 s, 3 runs, 50 samples, every case (else those whose name holds TEXT)
//
// CPU and rates are the median over the runs, latencies pooled over the runs. Prints the raw
// figures of every server and the closing "ratio" lines (the peer's figure over ours).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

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
  int seconds = 30;
  int runs = 3;
  int samples = 50;
  std::string only;  // runs only the cases whose name holds this
};

enum class Server { ours, x0vncserver, x11vnc };
enum class Content { still, moving };

struct Case {
  std::string name;  // "<content>/<link>/<server>"
  Content content;
  bool namespaces;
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
    {"moving/loopback/ours", Content::moving, false, Server::ours, RfbEncoding::raw, true},
    {"moving/loopback/x0vncserver_raw", Content::moving, false, Server::x0vncserver, RfbEncoding::raw, true},
    {"moving/loopback/x11vnc_zrle", Content::moving, false, Server::x11vnc, RfbEncoding::zrle, true},
    {"moving/namespaces/ours", Content::moving, true, Server::ours, RfbEncoding::raw, false},
    {"moving/namespaces/x0vncserver_zrle", Content::moving, true, Server::x0vncserver, RfbEncoding::zrle, false},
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

// The two namespaces: servers in a (10.77.0.1), viewers in b (10.77.0.2).
struct Namespaces {
  netns::Pair pair;
  netns::NsLoop loop{pair.b.name()};  // our controller's coroutines, in b
  bool ok() const { return pair.ok && loop.ok(); }
  std::optional<std::uint64_t> received() {
    return netns::in_netns(pair.b.name(), [&] { return netns::rx_bytes_here(pair.veth_b); });
  }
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
                                                               Namespaces* ns) {
  const std::string ip = ns ? "10.77.0.1" : "127.0.0.1";
  const std::uint16_t port =
      ns ? netns::in_netns(ns->pair.a.name(), [&] { return wevi_test::free_port(ip); }) : wevi_test::free_port(ip);
  if (port == 0) return std::unexpected("no free port");
  std::vector<std::string> argv;
  if (c.server == Server::x0vncserver)
    argv = {"X0tigervnc",     "-display", display,      "-rfbport", std::to_string(port),
            "-SecurityTypes", "None",     "-interface", ip,         "-AlwaysShared"};
  else
    argv = {"x11vnc", "-display", display,   "-rfbport", std::to_string(port), "-listen", ip,
            "-nopw",  "-forever", "-shared", "-noipv6",  "-nolookup",          "-quiet"};
  auto r = std::make_unique<VncRunning>();
  r->server = std::make_unique<wevi_test::Peer>(argv, ns ? ns->pair.a.name() : std::string());
  if (!r->server->wait_listening(wevi_test::Proto::Tcp, ip, port)) return std::unexpected(r->server->describe());
  r->pids = {r->server->pid()};
  auto connect = [&] { return wevi_test::rfb::RfbClient::connect(ip, port, c.encoding); };
  auto client = ns ? netns::in_netns(ns->pair.b.name(), [&] { return std::optional(connect()); })
                         .value_or(std::unexpected(std::string("namespace b not entered")))
                   : connect();
  if (!client) return std::unexpected("RFB: " + client.error());
  r->viewer = std::make_unique<RfbViewer>(std::move(*client), Flipper::kProbeX, Flipper::kProbeY);
  return r;
}

std::expected<std::unique_ptr<Running>, std::string> start_ours(const std::filesystem::path& root,
                                                                const std::string& display, Namespaces* ns) {
  auto r = std::make_unique<OurRunning>(root, display, ns ? ns->pair.a.name() : std::string());
  if (r->host.start() == 0) return std::unexpected("our host did not start: " + r->host.describe());
  r->pids = {r->host.peer().pid()};
  cl::ConnectArgs a;
  a.address = std::string(ns ? "10.77.0.1" : "127.0.0.1") + ":" + std::to_string(r->host.port);
  a.client_name = "Bench Viewer";
  a.client_platform = "linux";
  a.security_pin = wevi_test::kFixturePin;
  if (!ns) r->root_loop = std::make_unique<RootLoop>();
  wevi_test::IoLoop& loop = ns ? static_cast<wevi_test::IoLoop&>(ns->loop) : *r->root_loop;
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

std::expected<Figures, std::string> measure(Running& r, pid_t xvfb, Namespaces* ns, Flipper& flipper, bool latency,
                                            const Options& o) {
  if (!r.viewer->log.wait_pictures(1, std::chrono::seconds(60))) return std::unexpected("no first picture");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the start
  auto cpu = [&] {
    double sum = 0;
    for (pid_t p : r.pids) sum += cpu_seconds(p).value_or(0);
    return sum;
  };
  const double c0 = cpu(), x0 = cpu_seconds(xvfb).value_or(0);
  const auto p0 = r.viewer->log.pictures();
  const auto b0 = ns ? ns->received() : std::nullopt;
  const auto t0 = Clock::now();
  for (int i = 0; i < o.seconds * 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto e = r.viewer->error(); !e.empty()) return std::unexpected(e);
  }
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  Figures f;
  f.host_cpu = (cpu() - c0) / span * 100;
  f.xvfb_cpu = (cpu_seconds(xvfb).value_or(0) - x0) / span * 100;
  f.pictures_per_s = static_cast<double>(r.viewer->log.pictures() - p0) / span;
  if (const auto b1 = ns ? ns->received() : std::nullopt; b0 && b1)
    f.bytes_per_s = static_cast<double>(*b1 - *b0) / span;
  if (!latency) return f;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap_ms(60, 160);
  for (int i = 0; i < o.samples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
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
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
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
    if (!ns->ok()) ns.reset();
  } else {
    std::printf("namespaces: %s; the cases between namespaces are left out\n", why.c_str());
  }

  std::map<std::string, std::vector<Figures>> results;
  for (int run = 0; run < o.runs; ++run) {
    for (const Content content : {Content::still, Content::moving}) {
      std::unique_ptr<Repainter> repainter;
      std::unique_ptr<wevi_test::Peer> moving;
      if (content == Content::still) {
        repainter = std::make_unique<Repainter>(x->display());
      } else {
        moving = start_moving_picture(x->display());
        if (!moving) {
          std::printf("ffmpeg's moving picture did not start; the moving cases are left out\n");
          continue;
        }
      }
      Flipper flipper(x->display());
      for (const Case& c : kCases) {
        if (c.content != content || (c.namespaces && !ns) || c.name.find(o.only) == std::string::npos) continue;
        wevi_test::TempDir root;
        Namespaces* where = c.namespaces ? ns.get() : nullptr;
        auto running =
            c.server == Server::ours ? start_ours(root.path(), x->display(), where) : start_vnc(c, x->display(), where);
        if (!running) {
          std::printf("%s run %d: did not start: %s\n", c.name.c_str(), run + 1, running.error().c_str());
          continue;
        }
        auto f = measure(**running, x->pid(), where, flipper, c.latency, o);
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

  std::map<std::string, Summary> s;
  std::printf("\nsummary over %d runs of %d s (CPU and rates: median; latency: %d samples a run, pooled)\n", o.runs,
              o.seconds, o.samples);
  for (const Case& c : kCases) {
    const auto it = results.find(c.name);
    if (it == results.end()) continue;
    const Summary v = s[c.name] = summarise(it->second);
    std::printf("%-36s host %5.1f %% + Xvfb %5.1f %% = %5.1f %%, %5.1f pictures/s", c.name.c_str(), v.host_cpu,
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
  ratio("moving_cpu_vs_x0vncserver_zrle", "moving/namespaces/x0vncserver_zrle", "moving/namespaces/ours", cpu);
  ratio("moving_latency_vs_x0vncserver", "moving/loopback/x0vncserver_raw", "moving/loopback/ours", p50);
  ratio("static_bytes_vs_x0vncserver_zrle", "static/namespaces/x0vncserver_zrle", "static/namespaces/ours", bytes);
  return 0;
}
