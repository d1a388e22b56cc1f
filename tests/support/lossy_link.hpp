#pragma once
// A lossy, delayed link between two test namespaces, for kernels without
// netem:
//
//   netns::LossyLink link({.delay = 10ms, .loss_a_to_b = 0.01, .loss_b_to_a = 0.01});
//   ASSERT_TRUE(link.ok()) << link.error();
//   link.a() / link.b()        the end namespaces, at kAddrA (10.78.1.1) and kAddrB (10.78.2.1)
//   link.forwarded(), link.dropped()   packet counts of the forwarder
//
// Three namespaces A, R and B; veth pairs A-R (10.78.1.0/24) and R-B
// (10.78.2.0/24), A and B route everything through R. In R, policy routing
// sends what arrives from A into TUN device "tlA" and what arrives from B
// into "tlB" (`ip rule add iif <veth> table N`, `default dev tlX`); a
// forwarder thread of this process, inside R, reads each packet from one
// TUN, drops it with the configured probability or holds it for the delay,
// then writes it into the other TUN, from where R routes it on as usual
// (ip_forward=1, rp_filter=0). The delay applies each way, so the round
// trip is twice it. Everything goes when the object does.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.hpp"

namespace wevi_test::netns {

class LossyLink {
 public:
  struct Options {
    std::chrono::microseconds delay{10000};  // each way
    double loss_a_to_b = 0.0;
    double loss_b_to_a = 0.0;
    std::uint32_t seed = 1;
  };
  static constexpr const char* kAddrA = "10.78.1.1";
  static constexpr const char* kAddrB = "10.78.2.1";

  explicit LossyLink(Options o) : opt_(o) { setup(); }
  ~LossyLink() {
    stop_ = true;
    if (forwarder_.joinable()) forwarder_.join();
  }
  LossyLink(const LossyLink&) = delete;
  LossyLink& operator=(const LossyLink&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const Namespace& a() const { return a_; }
  const Namespace& b() const { return b_; }
  const Namespace& r() const { return r_; }
  std::uint64_t forwarded() const { return forwarded_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> packet;
  };

  static int open_tun(const char* name) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  bool setup() {
    if (!a_.ok() || !r_.ok() || !b_.ok()) return fail("could not create the namespaces");
    const std::string va = a_.name().substr(0, 11) + "ar", ra = r_.name().substr(0, 11) + "ra";
    const std::string vb = b_.name().substr(0, 11) + "br", rb = r_.name().substr(0, 11) + "rb";
    auto link = [&](const Namespace& x, const std::string& vx, const std::string& vr, const std::string& x_addr,
                    const std::string& r_addr) {
      return run_quiet("ip link add " + vx + " netns " + x.name() + " type veth peer name " + vr + " netns " +
                       r_.name()) &&
             x.ip("addr add " + x_addr + "/24 dev " + vx) && r_.ip("addr add " + r_addr + "/24 dev " + vr) &&
             x.ip("link set " + vx + " up") && r_.ip("link set " + vr + " up") && x.lo_up() &&
             x.ip("route add default via " + r_addr);
    };
    if (!link(a_, va, ra, kAddrA, "10.78.1.2") || !link(b_, vb, rb, kAddrB, "10.78.2.2") || !r_.lo_up()) {
      return fail("could not link the namespaces");
    }
    // The TUN devices belong to the namespace of the thread that makes them.
    std::promise<std::string> ready;
    auto ready_f = ready.get_future();
    forwarder_ = std::thread([this, p = std::move(ready)]() mutable {
      if (!enter(r_.name())) return p.set_value("could not enter the router namespace");
      int fa = open_tun("tlA"), fb = open_tun("tlB");
      if (fa < 0 || fb < 0) {
        if (fa >= 0) ::close(fa);
        if (fb >= 0) ::close(fb);
        return p.set_value("no TUN device (/dev/net/tun)");
      }
      p.set_value("");
      forward(fa, fb);
      ::close(fa);
      ::close(fb);
    });
    if (auto why = ready_f.get(); !why.empty()) return fail(why);
    const bool routed = r_.exec("sysctl -qw net.ipv4.ip_forward=1") &&
                        r_.exec("sysctl -qw net.ipv4.conf.all.rp_filter=0") &&
                        r_.exec("sysctl -qw net.ipv4.conf.default.rp_filter=0") && r_.ip("link set tlA up") &&
                        r_.ip("link set tlB up") && r_.exec("sysctl -qw net.ipv4.conf.tlA.rp_filter=0") &&
                        r_.exec("sysctl -qw net.ipv4.conf.tlB.rp_filter=0") &&
                        r_.ip("route add default dev tlA table 101") && r_.ip("route add default dev tlB table 102") &&
                        r_.ip("rule add iif " + ra + " table 101") && r_.ip("rule add iif " + rb + " table 102");
    if (!routed) return fail("could not set up the policy routing in the router namespace");
    return true;
  }

  // tlA carries A's packets out (towards B) and takes B's packets in; tlB
  // the other way round.
  void forward(int fa, int fb) {
    std::mt19937 rng(opt_.seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::deque<Held> to_b, to_a;  // equal delays: first in, first due
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      auto release = [&](std::deque<Held>& q, int out) {
        while (!q.empty() && q.front().due <= now) {
          (void)!::write(out, q.front().packet.data(), q.front().packet.size());
          q.pop_front();
          ++forwarded_;
        }
      };
      release(to_b, fb);
      release(to_a, fa);
      int wait_ms = 5;
      for (auto* q : {&to_b, &to_a}) {
        if (q->empty()) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(q->front().due - now).count();
        wait_ms = std::min<int>(wait_ms, std::max<int>(0, static_cast<int>(left)));
      }
      pollfd p[2] = {{fa, POLLIN, 0}, {fb, POLLIN, 0}};
      if (::poll(p, 2, wait_ms) <= 0) continue;
      auto take = [&](int in, std::deque<Held>& q, double loss) {
        for (;;) {
          const ssize_t n = ::read(in, buf.data(), buf.size());
          if (n <= 0) return;
          if (u(rng) < loss) {
            ++dropped_;
            continue;
          }
          q.push_back({std::chrono::steady_clock::now() + opt_.delay, {buf.begin(), buf.begin() + n}});
        }
      };
      if (p[0].revents & POLLIN) take(fa, to_b, opt_.loss_a_to_b);
      if (p[1].revents & POLLIN) take(fb, to_a, opt_.loss_b_to_a);
    }
  }

  Options opt_;
  Namespace a_{"la"};
  Namespace r_{"lr"};
  Namespace b_{"lb"};
  std::string error_;
  std::thread forwarder_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace wevi_test::netns
