// The direct stage against our host on loopback and silent listeners: which
// addresses it probes, when, how many at once, and what ends it.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "connect_fixture.hpp"

namespace wevi_test::cloud_connect {
namespace {

using Clock = std::chrono::steady_clock;

// Probes through the real connect, recording each address and when it started;
// addresses given a scripted error fail at once with it.
struct ProbeLog {
  std::mutex m;
  std::vector<std::pair<std::string, Clock::time_point>> started;
  std::map<std::string, std::string> scripted;
  std::set<std::string> fail_once;  // the first probe of these fails, as a dropped one would
  std::set<std::string> hanging;    // these never answer, as addresses whose packets vanish
  std::atomic<int> running{0}, most_at_once{0};

  std::vector<std::string> addresses() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& [a, t] : started) out.push_back(a);
    return out;
  }
  std::optional<Clock::time_point> start_of(const std::string& addr) {
    std::lock_guard lock(m);
    for (const auto& [a, t] : started)
      if (a == addr) return t;
    return std::nullopt;
  }
};

cc::DirectStageEnv logged_env(std::shared_ptr<ProbeLog> log) {
  auto env = quiet_env().direct;
  env.probe = [log](cl::ConnectArgs a,
                    cl::ConnectContext c) -> asio::awaitable<std::expected<cl::WrpProbeStage, std::string>> {
    std::optional<std::string> err;
    bool hangs = false;
    {
      std::lock_guard lock(log->m);
      log->started.emplace_back(a.address, Clock::now());
      if (auto it = log->scripted.find(a.address); it != log->scripted.end()) err = it->second;
      if (log->fail_once.erase(a.address)) err = "no answer";
      hangs = log->hanging.contains(a.address);
    }
    // Counted while it runs, until it ends or is cancelled.
    struct Running {
      std::shared_ptr<ProbeLog> log;
      explicit Running(std::shared_ptr<ProbeLog> l) : log(std::move(l)) {
        const int now = ++log->running;
        log->most_at_once = std::max(log->most_at_once.load(), now);
      }
      ~Running() { --log->running; }
    } running(log);
    if (err) co_return std::unexpected(*err);
    if (hangs) {
      asio::steady_timer never(co_await asio::this_coro::executor, 600s);
      co_await never.async_wait(asio::use_awaitable);  // ends by the stage's time-out or cancellation
      co_return std::unexpected("no answer");
    }
    co_return co_await cl::connect_probe_with_account(std::move(a), std::move(c));
  };
  return env;
}

// The limit of a probe that must reach our host: its handshake on a machine
// busy with other test programs can outlast the short limit that ends the
// silent probes quickly.
constexpr auto kHostProbeLimit = 5s;

cc::DirectStageInputs stage_inputs(std::string target, std::vector<std::string> lan, std::vector<std::string> wan,
                                   std::optional<std::string> pin = std::nullopt) {
  cc::DirectStageInputs in;
  in.lan_candidates = std::move(lan);
  in.wan_candidates = std::move(wan);
  in.target_device_id = std::move(target);
  in.controller_device_name = "Controller Under Test";
  in.controller_os = "linux";
  in.pin_given = pin.has_value();
  in.security_pin = std::move(pin);
  in.lan_probe_timeout = 400ms;
  in.wan_probe_timeout = 400ms;
  return in;
}

class DirectStageTest : public testing::Test {
 protected:
  void SetUp() override { use_connect_test_pins(); }
  cc::StageResult run(cc::DirectStageInputs in) { return rt_.run(cc::run_direct_stage(std::move(in), env_)); }
  ConnectRuntime rt_;
  std::shared_ptr<ProbeLog> log_ = std::make_shared<ProbeLog>();
  cc::DirectStageEnv env_ = logged_env(log_);
};

TEST_F(DirectStageTest, OnTheSameLanWanCandidatesWaitForTheStagger) {
  SilentListener lan_silent;
  SilentListener wan_silent("127.0.0.2");
  auto in = stage_inputs("target", {lan_silent.address}, {wan_silent.address});
  in.same_lan = true;
  const auto t0 = Clock::now();
  auto r = run(std::move(in));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cc::kDirectUnreachable);
  const auto wan_start = log_->start_of(wan_silent.address);
  ASSERT_TRUE(wan_start);
  EXPECT_GE(*wan_start - t0, cc::kWanStagger);
  EXPECT_EQ(log_->addresses(), (std::vector<std::string>{lan_silent.address, wan_silent.address}));
}

TEST_F(DirectStageTest, AWinningLanProbeStopsTheStageBeforeAnythingElse) {
  LoopbackHost host(fresh_host_id("lan"));
  auto in = stage_inputs(host.host_id, {host.address}, {"127.0.0.3:1"}, host.backend->pin);
  in.same_lan = true;
  in.cloud_session = in.udp_open = true;
  // The probe's whole handshake with the host (key exchange, PIN) must fit in its limit: on a
  // busy machine under the sanitizers that took longer than the other tests' 400 ms.
  in.lan_probe_timeout = 30s;
  std::atomic<int> punches{0};
  env_.punch_step = [&](cc::HolePunchInputs) -> asio::awaitable<cc::HolePunchResult> {
    ++punches;
    co_return cc::HolePunchResult{};
  };
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, TransportPathKind::DirectP2p);
  EXPECT_EQ(r->guard.host_id(), host.host_id);
  // A stagger that fired before the welcome (a slow machine) may have started the WAN
  // probe and the punch; the LAN probe always went first.
  ASSERT_FALSE(log_->addresses().empty());
  EXPECT_EQ(log_->addresses().front(), host.address);
}

TEST_F(DirectStageTest, WithAPinProbesRunOneAtATime) {
  auto counter = std::make_shared<OpenCounter>();
  SilentListener a("127.0.0.1", counter), b("127.0.0.2", counter), c("127.0.0.3", counter);
  LoopbackHost host(fresh_host_id("pin"));
  auto in = stage_inputs(host.host_id, {a.address, b.address, c.address, host.address}, {}, host.backend->pin);
  in.lan_probe_timeout = 1500ms;  // the host's handshake under load, after three silent probes
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->guard.host_id(), host.host_id);
  EXPECT_EQ(counter->accepted, 3);
  EXPECT_EQ(counter->most, 1);
  EXPECT_EQ(log_->addresses(), (std::vector<std::string>{a.address, b.address, c.address, host.address}));

  // Without a PIN the same probes run together.
  auto together = std::make_shared<OpenCounter>();
  SilentListener d("127.0.0.1", together), e("127.0.0.2", together), f("127.0.0.3", together);
  auto none = run(stage_inputs("target", {d.address, e.address, f.address}, {}));
  EXPECT_FALSE(none);
  EXPECT_EQ(together->most, 3);
}

TEST_F(DirectStageTest, ATerminalRefusalEndsTheStageAndClosesTheOtherProbes) {
  LoopbackHost host(fresh_host_id("refuse"));
  host.backend->accept_trusted = false;  // earlier tests made this controller a trusted one
  SilentListener silent;
  auto in = stage_inputs(host.host_id, {silent.address, host.address}, {}, "000000");  // a wrong PIN
  in.pin_given = false;                                                                // both probes at once
  in.lan_probe_timeout = 20s;  // only a cancellation closes the silent probe in time
  auto r = run(std::move(in));
  ASSERT_FALSE(r);
  EXPECT_TRUE(cc::is_terminal_host_auth_error(r.error())) << r.error();
  // The silent probe was opened (on a busy machine its listener may take it from the queue
  // only after the stage ended) and closed.
  EXPECT_TRUE(holds_within([&] { return silent.counter().accepted == 1; }, 10'000ms));
  EXPECT_TRUE(holds_within([&] { return silent.counter().open() == 0; }, 10'000ms));
  EXPECT_EQ(silent.counter().accepted, 1);
}

TEST_F(DirectStageTest, CrossAccountRefusalsAreKeptUntilNothingElseIsLeft) {
  SilentListener silent;
  log_->scripted = {{"127.0.0.9:1", "refused: cross_account first"}, {"127.0.0.9:2", "refused: cross-account second"}};
  auto r = run(stage_inputs("target", {"127.0.0.9:1", "127.0.0.9:2", silent.address}, {}, "1234"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused: cross_account first");
  EXPECT_EQ(log_->addresses().size(), 3u);
}

TEST_F(DirectStageTest, AProbeThatReachesAnotherHostIsClosedAndTheStageGoesOn) {
  LoopbackHost other(fresh_host_id("other"));
  LoopbackHost target(fresh_host_id("target"), "127.0.0.2");
  other.backend->pin = target.backend->pin;
  auto in = stage_inputs(target.host_id, {other.address, target.address}, {}, target.backend->pin);
  in.lan_probe_timeout = kHostProbeLimit;
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->guard.host_id(), target.host_id);
  EXPECT_EQ(log_->addresses(), (std::vector<std::string>{other.address, target.address}));
}

TEST_F(DirectStageTest, InstantAndPunchedAddressesAreProbedOnceEach) {
  LoopbackHost host(fresh_host_id("punched"));
  SilentListener silent;
  std::atomic<int> instant_calls{0};
  env_.instant_lan_probe = [&](std::string id, std::vector<std::string>,
                               std::uint64_t budget) -> asio::awaitable<std::optional<std::string>> {
    ++instant_calls;
    EXPECT_EQ(budget, cc::kInstantLanProbeMs);
    EXPECT_EQ(id, host.host_id);
    co_return silent.address;
  };
  env_.punch_step = [&](cc::HolePunchInputs p) -> asio::awaitable<cc::HolePunchResult> {
    EXPECT_EQ(p.target_device_id, host.host_id);
    co_return cc::HolePunchResult{.host_addrs = {silent.address, host.address, host.address}, .stashed_for = {}};
  };
  auto in = stage_inputs(host.host_id, {}, {}, host.backend->pin);
  in.cloud_session = in.udp_open = true;
  in.lan_probe_timeout = in.wan_probe_timeout = kHostProbeLimit;
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->guard.host_id(), host.host_id);
  EXPECT_EQ(instant_calls, 1);
  const auto probed = log_->addresses();
  EXPECT_EQ(std::count(probed.begin(), probed.end(), silent.address), 1);
  EXPECT_EQ(std::count(probed.begin(), probed.end(), host.address), 1);
}

// A directory address probed before the punch left from a fresh socket, which
// the host's router drops; once the punch stashed its socket for that very
// address, it is probed once more, and only then.
TEST_F(DirectStageTest, AnAddressThePunchStashedASocketForIsProbedOnceMore) {
  const struct {
    const char* name;
    bool stashed, with_pin;
  } cases[] = {
      {"socket stashed", true, false}, {"socket stashed, with a PIN", true, true}, {"no socket stashed", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHost host(fresh_host_id("restash"));
    log_ = std::make_shared<ProbeLog>();
    env_ = logged_env(log_);
    log_->fail_once.insert(host.address);
    env_.punch_step = [&](cc::HolePunchInputs) -> asio::awaitable<cc::HolePunchResult> {
      co_return cc::HolePunchResult{.host_addrs = {host.address},
                                    .stashed_for = c.stashed ? std::optional(host.address) : std::nullopt};
    };
    auto in = stage_inputs(host.host_id, {}, {host.address});
    in.lan_probe_timeout = in.wan_probe_timeout = kHostProbeLimit;
    if (c.with_pin) {
      in.pin_given = true;
      in.security_pin = host.backend->pin;
    }
    in.cloud_session = in.udp_open = true;
    auto r = run(std::move(in));
    const auto probed = log_->addresses();
    if (!c.stashed) {
      ASSERT_FALSE(r);
      EXPECT_EQ(probed, std::vector<std::string>{host.address});
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->guard.host_id(), host.host_id);
    EXPECT_EQ(probed, (std::vector<std::string>{host.address, host.address}));
  }
}

// With a PIN only one probe runs at a time. Off the host's LAN a probe that
// had its turn before the punch came back (an address of the host's LAN,
// whose packets vanish behind another router) makes way for the address the
// punch stashed its socket for, and is queued again right after it. On the
// host's LAN the LAN address keeps its turn.
TEST_F(DirectStageTest, WithAPinTheProbeRunningWhenThePunchReturnsMakesWayForThePunchedAddress) {
  const struct {
    const char* name;
    bool punched_answers;  // else the punched address fails, and the one that made way goes again
    bool same_lan;
  } cases[] = {{"the punched address answers", true, false},
               {"the punched address fails", false, false},
               {"on the host's LAN", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHost host(fresh_host_id("makeway"));
    const std::string lost = "10.2.0.2:1";
    log_ = std::make_shared<ProbeLog>();
    env_ = logged_env(log_);
    log_->hanging.insert(lost);
    if (!c.punched_answers) log_->scripted[host.address] = "no answer";
    // The punch comes back while the lost address is being probed.
    env_.punch_step = [&](cc::HolePunchInputs) -> asio::awaitable<cc::HolePunchResult> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      for (const auto until = Clock::now() + 10s; !log_->start_of(lost) && Clock::now() < until;) {
        tick.expires_after(5ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      co_return cc::HolePunchResult{.host_addrs = {host.address}, .stashed_for = host.address};
    };
    auto in = stage_inputs(host.host_id, {lost}, {}, host.backend->pin);
    in.cloud_session = in.udp_open = true;
    in.same_lan = c.same_lan;
    // Off the LAN far beyond the bound below: the punched address must not wait for the lost probe's end.
    const auto lost_limit = c.punched_answers && !c.same_lan ? 60s : 2s;
    in.lan_probe_timeout = lost_limit;
    const auto t0 = Clock::now();
    auto r = rt_.run(wevi_zivara::rt::with_timeout(cc::run_direct_stage(std::move(in), env_), 30s));
    ASSERT_TRUE(r) << "the stage waited for the probe that should have made way";
    const auto probed = log_->addresses();
    // The lost probe ran to its limit on the LAN, and was cut short elsewhere. Its limit is
    // armed when the stage queues it, before its first step logs its start (a loaded
    // machine puts milliseconds between the two), so the full run is measured from before
    // the stage began.
    const auto next_start = log_->start_of(host.address);
    ASSERT_TRUE(next_start) << "the punched address was never probed";
    if (c.same_lan)
      EXPECT_GE(*next_start - t0, lost_limit);
    else
      EXPECT_LT(*next_start - *log_->start_of(lost), lost_limit / 2);
    if (c.punched_answers) {
      ASSERT_TRUE(*r) << r->error();
      EXPECT_EQ(r->value().guard.host_id(), host.host_id);
      EXPECT_EQ(probed, (std::vector<std::string>{lost, host.address}));
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error(), cc::kDirectUnreachable);
      EXPECT_EQ(probed, (std::vector<std::string>{lost, host.address, lost}));
    }
    EXPECT_EQ(log_->most_at_once, 1) << "two probes with the PIN ran at once";
  }
}

TEST_F(DirectStageTest, NothingLeftGivesUnreachableAfterInstantProbeAndPunch) {
  std::atomic<int> instant_calls{0}, punches{0};
  env_.instant_lan_probe = [&](std::string, std::vector<std::string>,
                               std::uint64_t) -> asio::awaitable<std::optional<std::string>> {
    ++instant_calls;
    co_return std::nullopt;
  };
  env_.punch_step = [&](cc::HolePunchInputs) -> asio::awaitable<cc::HolePunchResult> {
    ++punches;
    co_return cc::HolePunchResult{};
  };
  auto in = stage_inputs("target", {}, {});
  in.cloud_session = in.udp_open = true;
  auto r = run(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cc::kDirectUnreachable);
  EXPECT_EQ(instant_calls, 1);
  EXPECT_EQ(punches, 1);

  // Without a cloud session or open UDP there is no punch; a blank target gets no instant probe.
  auto closed = stage_inputs("  ", {}, {});
  closed.cloud_session = true;
  EXPECT_FALSE(run(closed));
  EXPECT_EQ(instant_calls, 1);
  EXPECT_EQ(punches, 1);
}

TEST(DirectProbeTimeout, LanLimitOnlyForLoopbackAndPrivateIpv4) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:1", true},    {"192.168.1.2:1", true},        {"10.0.0.1:1", true},   {"100.64.0.1:1", false},
      {"203.0.113.1:1", false}, {"udp://192.168.1.2:1", false}, {"[fd00::1]:1", false}, {"host.example:1", false},
  };
  for (const auto& [addr, lan] : cases) EXPECT_EQ(cc::probe_timeout_for(addr, 1ms, 2ms).count(), lan ? 1 : 2) << addr;
}

}  // namespace
}  // namespace wevi_test::cloud_connect
