// Relayed connects and the silent upgrade, on loopback only.
//
// Relayed connect: connect_cloud_relay_node through the real dispatcher (the
// test cloud's official relay; our host programs, each showing a private X
// screen, registered with it and given the PIN each time until they know this
// controller) and the session's first still picture, 100 times in sequence,
// the hosts taken in turn and the rounds paced to a host's limit of 6 relay
// sessions in 10 s (the pauses are not timed); against 100 sequential key
// logins `ssh -o BatchMode=yes <user>@127.0.0.1 true` to a throw-away sshd
// reached through a socat TCP splice started here. Total time of each:
// "ratio relay_connect_vs_ssh_via_socat <x>" (ssh's time over ours).
//
// Silent upgrade: a relayed session streaming a changing screen at 10 pictures
// a second moves onto the host's direct address (try_silent_upgrade_connection).
// A viewer that follows the registry, as the web view's frame socket does,
// notes each picture: the gap between the last picture of the old session and
// the first of the new one against the stream's key-frame interval (every
// still is a whole picture, so the median time between pictures before the
// upgrade): "ratio upgrade_gap_vs_keyframe_interval <x>" (the interval over
// the gap).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "proto/json/record.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/connect_fixture.hpp"
#include "support/sshd.hpp"
#include "support/xvfb.hpp"
#include "zivara/client/client.hpp"
#include "zivara/client/frame_store.hpp"
#include "zivara/cloud_connect/connect_fixture.hpp"
#include "zivara/rt/allocator.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kRuns = 100;
constexpr int kHosts = 4;
constexpr int kRelayOpensPerWindow = 6;
constexpr auto kRelayOpenWindow = 10s;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Our hosts with their mesh agents on the test cloud, showing one X screen.
struct Rig {
  wevi_test::CloudFixture cloud;
  std::unique_ptr<wevi_test::Xvfb> screen = wevi_test::Xvfb::start("640x480x24");
  wevi_test::ConnectStage stage;
  wevi_test::TempDir root;
  std::vector<std::unique_ptr<wevi_test::ChildHost>> hosts;
  // When each host's recent relay sessions opened.
  std::vector<std::deque<Clock::time_point>> opened;

  bool start() {
    if (!cloud.started() || !screen) return false;
    stage.relay_env().race = [] { return wevi_test::cloud_connect::quiet_env(); };
    if (!stage.open()) return false;
    wevi_test::write_file(root.path() / "token", "bench-token");
    for (int i = 0; i < kHosts; ++i) {
      wevi_test::ChildHostOptions o;
      o.display = screen->display();
      o.extra_args = {"--cloud-base", cloud.base_url(), "--cloud-token-file", (root.path() / "token").string()};
      hosts.push_back(
          std::make_unique<wevi_test::ChildHost>(root.path() / ("host-" + std::to_string(i)), HOST_FIXTURE_PATH, o));
      if (hosts.back()->start() == 0) {
        std::fprintf(stderr, "%s\n", hosts.back()->describe().c_str());
        return false;
      }
      const auto conn = cloud.wait_signal_open(static_cast<std::size_t>(i) + 1);
      if (!conn || !cloud.wait_signal_messages(conn->conn, "register_device", 1)) return false;
    }
    opened.resize(kHosts);
    (void)cloud.script({{"cmd", "log"}, {"requests", false}});
    (void)cloud.script({{"cmd", "log"}, {"signal_frames", false}});
    (void)stage.state().account.with([&](wevi_zivara_app_lib::AccountSessionView& a) {
      a.signed_in = true;
      a.cloud_url = cloud.base_url();
      a.access_token = "bench-account-token";
    });
    return true;
  }
  // Waits (untimed) until host `i` may open another relay session.
  void pace(int i) {
    auto& q = opened[static_cast<std::size_t>(i)];
    while (!q.empty() && Clock::now() - q.front() > kRelayOpenWindow + 200ms) q.pop_front();
    if (q.size() >= kRelayOpensPerWindow) std::this_thread::sleep_until(q.front() + kRelayOpenWindow + 200ms);
    q.push_back(Clock::now());
  }
  wevi_test::ConnectStage::State::ClientPtr registered(const std::string& id) {
    return stage.state().clients->find(id).value_or(nullptr);
  }
  bool subscribe(const wevi_test::ConnectStage::State::ClientPtr& c, std::uint32_t fps) {
    const auto targets = c->cached_targets();
    if (targets.empty()) return false;
    auto done = asio::co_spawn(stage.runtime().executor(), c->subscribe_stream_with_codecs(targets[0].id, fps, {}),
                               asio::use_future);
    return done.get().has_value();
  }
};

bool first_picture(const wevi_test::ConnectStage::State::ClientPtr& c) {
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until) {
    if (c->frame_store->latest_seq()) return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

std::optional<double> relayed_connects_ms(Rig& rig) {
  double total = 0;
  for (int i = 0; i < kRuns; ++i) {
    const int h = i % kHosts;
    const auto& host = *rig.hosts[static_cast<std::size_t>(h)];
    rig.pace(h);
    const auto t0 = Clock::now();
    const auto answer = rig.stage.call("connect_cloud_relay_node",
                                       {{"targetDeviceId", host.host_id}, {"securityPin", wevi_test::kFixturePin}});
    auto client = rig.registered(host.host_id);
    if (answer.kind != wevi_zivara_app_lib::ipc::Answer::Kind::Json || !client || !rig.subscribe(client, 30) ||
        !first_picture(client)) {
      std::fprintf(stderr, "relayed connect %d: %s\n", i, answer.text.c_str());
      return std::nullopt;
    }
    total += ms_between(t0, Clock::now());
    client->disconnect();
    rig.stage.state().clients->remove(host.host_id);
    rig.cloud.sync();  // reads the relay's log lines, so that its output never fills up
  }
  return total;
}

std::optional<double> ssh_via_socat_ms() {
  wevi_bench::ThrowawaySshd sshd;
  if (!sshd.ready()) return std::nullopt;
  const std::uint16_t splice_port = wevi_test::free_port();
  wevi_test::Peer splice({"socat", "TCP-LISTEN:" + std::to_string(splice_port) + ",bind=127.0.0.1,reuseaddr,fork",
                          "TCP:127.0.0.1:" + std::to_string(sshd.port())});
  if (!splice.wait_listening(wevi_test::Proto::Tcp, "127.0.0.1", splice_port)) {
    std::fprintf(stderr, "%s\n", splice.describe().c_str());
    return std::nullopt;
  }
  double total = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto argv = sshd.client_via(splice_port, {});
    argv.push_back("true");
    const auto t0 = Clock::now();
    if (!wevi_bench::run_and_wait(argv)) {
      std::fprintf(stderr, "ssh login %d through the splice failed\n", i);
      return std::nullopt;
    }
    total += ms_between(t0, Clock::now());
  }
  return total;
}

// Pictures as a viewer that follows the registry sees them.
struct PictureLog {
  struct Seen {
    const void* client;
    Clock::time_point at;
  };
  std::vector<Seen> seen;
};

// (gap, key-frame interval) in milliseconds.
std::optional<std::pair<double, double>> upgrade_gap_ms(Rig& rig) {
  const auto& host = *rig.hosts[0];
  rig.pace(0);
  const auto relay_answer = rig.stage.call("connect_cloud_relay_node",
                                           {{"targetDeviceId", host.host_id}, {"securityPin", wevi_test::kFixturePin}});
  auto relayed = rig.registered(host.host_id);
  if (relay_answer.kind != wevi_zivara_app_lib::ipc::Answer::Kind::Json || !relayed || !relayed->identity.via_relay ||
      !rig.subscribe(relayed, 10)) {
    std::fprintf(stderr, "the relayed session for the upgrade did not stream: %s\n", relay_answer.text.c_str());
    return std::nullopt;
  }

  // A screen that changes all the time, and the viewer.
  std::atomic<bool> stop{false};
  std::thread painter([&] {
    const char* colours[] = {"#203040", "#405060", "#607080", "#8090a0"};
    for (int n = 0; !stop; ++n) {
      wevi_bench::RunOptions o;
      std::vector<std::string> argv{"xsetroot", "-display", rig.screen->display(), "-solid", colours[n % 4]};
      (void)wevi_bench::run_and_wait(argv, o);
      std::this_thread::sleep_for(20ms);
    }
  });
  PictureLog log;
  std::thread viewer([&] {
    std::map<const void*, std::uint32_t> last;
    while (!stop) {
      if (auto c = rig.registered(host.host_id))
        if (auto seq = c->frame_store->latest_seq(); seq && (!last.contains(c.get()) || last[c.get()] != *seq)) {
          last[c.get()] = *seq;
          log.seen.push_back({c.get(), Clock::now()});
        }
      std::this_thread::sleep_for(200us);
    }
  });
  std::this_thread::sleep_for(3s);

  wevi_proto::cloud::MeshNodeSummary node;
  node.device_id = host.host_id;
  node.os_platform = "linux";
  node.online = true;
  node.wrp_port = host.port;
  node.lan_addrs = {host.address()};
  node.public_key_hex = host.key_hex;
  (void)rig.cloud.reply("/v1/mesh/nodes", {{"json", json::array({wevi_proto::json::write_value(node)})}});
  const auto answer = rig.stage.call("try_silent_upgrade_connection",
                                     {{"hostId", host.host_id}, {"securityPin", wevi_test::kFixturePin}});
  std::this_thread::sleep_for(2s);
  stop = true;
  viewer.join();
  painter.join();
  auto direct = rig.registered(host.host_id);
  if (answer.kind != wevi_zivara_app_lib::ipc::Answer::Kind::Json || answer.text == "null" || !direct ||
      direct == relayed) {
    std::fprintf(stderr, "the upgrade did not happen: %s\n", answer.text.c_str());
    return std::nullopt;
  }
  std::vector<double> intervals;
  std::optional<Clock::time_point> last_old, first_new;
  for (std::size_t i = 0; i < log.seen.size(); ++i) {
    const auto& s = log.seen[i];
    if (s.client == relayed.get()) {
      if (i > 0 && log.seen[i - 1].client == relayed.get()) intervals.push_back(ms_between(log.seen[i - 1].at, s.at));
      last_old = s.at;
    } else if (s.client == direct.get() && !first_new) {
      first_new = s.at;
    }
  }
  direct->disconnect();
  rig.stage.state().clients->remove(host.host_id);
  if (!last_old || !first_new || intervals.size() < 5) {
    std::fprintf(stderr, "too few pictures around the upgrade: %zu before, %s after\n", intervals.size(),
                 first_new ? "some" : "none");
    return std::nullopt;
  }
  std::sort(intervals.begin(), intervals.end());
  return std::pair{std::max(0.1, ms_between(*last_old, *first_new)), intervals[intervals.size() / 2]};
}

}  // namespace

int main() {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  Rig rig;
  if (!rig.start()) {
    std::fprintf(stderr, "the test cloud, the X screen or a host did not start\n");
    return 1;
  }
  const auto ours = relayed_connects_ms(rig);
  if (ours) std::printf("relay_connect/ours: %.0f ms for %d (%.1f ms each)\n", *ours, kRuns, *ours / kRuns);
  const auto gap = upgrade_gap_ms(rig);
  if (gap) std::printf("silent_upgrade/picture_gap: %.1f ms, key-frame interval %.1f ms\n", gap->first, gap->second);
  const auto ssh = ssh_via_socat_ms();
  if (ssh)
    std::printf("relay_connect/ssh_via_socat: %.0f ms for %d (%.1f ms each)\n", *ssh, kRuns, *ssh / kRuns);
  else
    std::printf("relay_connect/ssh_via_socat: no sshd or socat on loopback, left out\n");
  if (ours && ssh) std::printf("ratio relay_connect_vs_ssh_via_socat %.2f\n", *ssh / *ours);
  if (gap) std::printf("ratio upgrade_gap_vs_keyframe_interval %.2f\n", gap->second / gap->first);
  return ours && gap ? 0 : 1;
}
