// Time to the first welcome: smart connect to a mesh node that lists five
// loopback addresses of which one is our host (on 127.0.0.1 over the host
// tests' fake backend; the other four refuse), with the host's PIN, against
// a plain `connect_with_account` to the live address, same host, same run.
// This controller's network view is fixed to loopback and the instant LAN
// beacon probe answers nothing, so no datagram leaves loopback. Rounds
// alternate; medians of 30 each:
// "ratio smart_connect_lan_vs_direct <x>" (the plain connect's time over ours).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "support/bench_host.hpp"
#include "support/temp_files.hpp"
#include "zivara/cloud/connect/smart_connect.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"

namespace {

namespace cc = wevi_zivara::cloud;
namespace cl = wevi_zivara::client;
using SteadyClock = std::chrono::steady_clock;
constexpr int kRounds = 30;

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

cc::SmartConnectEnv loopback_env() {
  cc::LocalNetView net;
  net.my_lan_addrs = {"127.0.0.1:0"};
  net.physical_route = [](const wevi_zivara::ws::Ipv4Bytes&) { return false; };
  net.virtual_route = [](const wevi_zivara::ws::Ipv4Bytes&) { return false; };
  cc::SmartConnectEnv env = cc::SmartConnectEnv::production();
  env.local_net = [net](const cc::CloudClient*) { return net; };
  env.direct.instant_lan_probe = [](std::string, std::vector<std::string>,
                                    std::uint64_t) -> asio::awaitable<std::optional<std::string>> {
    co_return std::nullopt;
  };
  return env;
}

class Controller {
 public:
  explicit Controller(const wevi_bench::BenchHost& host) : host_(host) {}
  std::optional<double> direct_ms() {
    cl::ConnectArgs a;
    a.address = live();
    a.client_name = "bench";
    a.client_platform = "linux";
    a.security_pin = *host_.backend->pin;
    const auto t0 = SteadyClock::now();
    auto c = run(cl::connect_with_account(a, cl::ConnectContext{}));
    return finish(t0, c ? std::optional(*c) : std::nullopt, c ? "" : c.error());
  }
  std::optional<double> smart_ms() {
    const std::string port = std::to_string(host_.port);
    cc::SmartConnectInputs in;
    in.security_pin = *host_.backend->pin;
    in.controller_device_id = "bench-controller";
    in.controller_device_name = "bench";
    in.controller_os = "linux";
    in.target.device_id = kHostId;
    in.target.lan_addrs = {"127.0.0.2:" + port, "127.0.0.3:" + port, live()};
    in.target.wan_addrs = {"127.0.0.4:" + port, "127.0.0.5:" + port};
    in.env = loopback_env();
    const auto t0 = SteadyClock::now();
    auto r = run(cc::smart_connect_mesh_node(std::move(in)));
    return finish(t0, r ? std::optional(r->first) : std::nullopt, r ? "" : r.error());
  }
  static constexpr const char* kHostId = "bench-smart-connect-host";

 private:
  std::string live() const { return "127.0.0.1:" + std::to_string(host_.port); }
  std::optional<double> finish(SteadyClock::time_point t0, std::optional<std::shared_ptr<cl::WrpZivaraClient>> c,
                               const std::string& error) {
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
    if (!c) {
      std::fprintf(stderr, "connect: %s\n", error.c_str());
      return std::nullopt;
    }
    (*c)->disconnect();
    return ms;
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(rt_.executor()), std::move(a), asio::use_future).get();
  }
  const wevi_bench::BenchHost& host_;
  wevi_zivara::rt::Runtime rt_{2};
};

}  // namespace

int main() {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  wevi_test::TempDir data;
  wevi_zivara::e2ee::init_global_pinned_hosts(data.path());
  wevi_bench::BenchHost host(Controller::kHostId, {wevi_bench::online_desktop("primary")});
  Controller ctl(host);
  // One of each first: the host's key gets pinned and both paths are warm.
  if (!ctl.direct_ms() || !ctl.smart_ms()) return 1;
  std::vector<double> direct, smart;
  for (int i = 0; i < kRounds; ++i) {
    auto d = ctl.direct_ms();
    auto s = ctl.smart_ms();
    if (!d || !s) return 1;
    direct.push_back(*d);
    smart.push_back(*s);
  }
  const double d = median(direct), s = median(smart);
  std::printf("first_welcome/direct: %.2f ms (median of %d)\n", d, kRounds);
  std::printf("first_welcome/smart_connect: %.2f ms (median of %d)\n", s, kRounds);
  std::printf("ratio smart_connect_lan_vs_direct %.2f\n", d / s);
  return 0;
}
