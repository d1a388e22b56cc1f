#pragma once
// The test cloud with official relay nodes on loopback addresses of their
// own (127.0.0.x), and measurement stores, certificate cache, key pin,
// clock and UDP preflight of the test's own, so that no process-wide value
// is touched and ages move with a manual clock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/io_loop.hpp"
#include "zivara/cloud/relay/relay_measure_env.hpp"

namespace wevi_test {

struct RelayNodeInfo {
  std::string host;
  std::uint16_t port = 0;
  std::string ws_url;
  std::string node_id;
};

class RelayLab {
 public:
  RelayLab() {
    wevi_zivara::preflight::PreflightEnv p = wevi_zivara::preflight::PreflightEnv::production();
    p.clock = &clock;
    p.self_test = [] {
      return wevi_zivara::preflight::UdpPreflightReport{1, wevi_zivara::preflight::UdpPreflightStatus::Ok, true, false};
    };
    preflight = std::make_unique<wevi_zivara::preflight::Preflight>(p);
  }

  // A node on 127.0.0.<last> with the fixture's knobs (see relay_measure_routes.py).
  RelayNodeInfo node(int last, nlohmann::json knobs = nlohmann::json::object()) {
    knobs["cmd"] = "relay_node";
    knobs["host"] = "127.0.0." + std::to_string(last);
    if (!cloud.script(knobs)) return {};
    const auto& ack = cloud.last_ack();
    return {knobs["host"], ack.value("port", std::uint16_t{0}), ack.value("ws_url", ""),
            knobs.value("node_id", "node-" + knobs["host"].get<std::string>())};
  }

  wevi_zivara::cloud::RelayMeasureEnv env() {
    wevi_zivara::cloud::RelayMeasureEnv e;
    e.certs.certs = &certs;
    e.certs.key_pin = {[this] { return pinned; }, [this](std::string_view k) { pinned = std::string(k); }};
    e.certs.clock = &clock;
    e.preflight = preflight.get();
    e.table = &table;
    e.nearest = &nearest;
    e.empty = &empty;
    return e;
  }

  wevi_zivara::cloud::CloudClient client() const {
    return {cloud.base_url(), wevi_zivara::cloud::direct_http_client(), wevi_zivara::cloud::direct_http_client()};
  }

  // Requests on `path` that went to the node on `host`.
  std::size_t requests_to(const std::string& path, const RelayNodeInfo& n) {
    std::size_t count = 0;
    const std::string authority = n.host + ":" + std::to_string(n.port);
    for (const auto& r : cloud.requests_for(path))
      if (r["headers"].value("host", "") == authority) ++count;
    return count;
  }

  // The most ping and health requests the nodes served at once since the last call.
  int max_probes_in_flight() {
    if (!cloud.script({{"cmd", "relay_probe_stats"}})) return -1;
    return cloud.last_ack().value("max_in_flight", -1);
  }

  CloudFixture cloud;
  wevi_zivara::rt::ManualClock clock;
  std::unique_ptr<wevi_zivara::preflight::Preflight> preflight;
  wevi_zivara::cloud::OfficialRelayCertCache certs;
  std::optional<std::string> pinned;
  wevi_zivara::cloud::RelayRttTableCache table;
  wevi_zivara::cloud::NearestRelayCache nearest;
  wevi_zivara::cloud::NearestRelayEmptyCache empty;
};

// Node ids and round trips of a measured list.
inline std::vector<std::string> ids_of(const std::vector<wevi_zivara::cloud::RelayNodeRttProbe>& probes) {
  std::vector<std::string> out;
  for (const auto& p : probes) out.push_back(p.node_id);
  return out;
}

}  // namespace wevi_test
