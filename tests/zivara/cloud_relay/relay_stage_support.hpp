// The race's relay stage against the test cloud and our host: the cloud fixture (its relay
// sessions, relay and signaling), our host program registered with it as a mesh device, and
// the stage run on a single-threaded loop of the test, whose inputs name that host.
//
//   RelayStageRig rig;                     ASSERT_TRUE(rig.ok()) << rig.why();
//   auto in = rig.inputs();                PIN, ids, the cloud client and a token
//   auto r = rig.run(in);                  the stage's result (`StageResult`)
//   rig.cloud.requests_for(kSessionPath)   what the stage asked the cloud
//   rig.warnings()                         the stage's warnings since the last call
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/io_loop.hpp"
#include "support/race_kept_local.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "support/trace_recorder.hpp"
#include "zivara/cloud/connect/relay_fallback.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"

namespace wevi_test {

inline constexpr const char* kSessionPath = "/v1/mesh/relay/session";
inline constexpr const char* kReceiptPath = "/v1/relay/client-receipt";
inline constexpr const char* kControllerId = "ctl-relay-stage";

// One thread running an io_context inside the runtime's scope, so that what the stage
// starts detached (warm-ups, the receipt reporter) becomes a task of this loop.
class StageLoop : public IoLoop {
 public:
  StageLoop() {
    threads_.emplace_back([&io = io()] { wevi_zivara::rt::run_in_this_thread(io); });
  }
};

// The process keeps one table of pinned host keys: a temporary one for this test program.
inline void use_test_pinned_hosts() {
  static TempDir dir;
  static const bool once = (wevi_zivara::e2ee::init_global_pinned_hosts(dir.path()), true);
  (void)once;
}

// Drops what a stage won on the loop that runs it (a connected client closes there).
inline void drop_on(StageLoop& loop, wevi_zivara::cloud::StageResult& r) {
  loop.call([&] { r = wevi_zivara::cloud::StageResult(std::unexpect, std::string("dropped")); });
}

// The request bodies logged on `path`, parsed.
inline std::vector<nlohmann::json> bodies(CloudFixture& cloud, const std::string& path) {
  std::vector<nlohmann::json> out;
  for (const auto& r : cloud.requests_for(path)) out.push_back(nlohmann::json::parse(r.value("body", "{}")));
  return out;
}

// A ticket as the cloud would write it, for scripted replies.
inline nlohmann::json ticket_json(const std::string& session_id, const std::string& relay_ws_url,
                                  std::optional<std::string> node_id, std::vector<std::string> standby_node_ids = {}) {
  nlohmann::json standby = nlohmann::json::array();
  for (const auto& id : standby_node_ids)
    standby.push_back({{"node_id", id},
                       {"display_name", id},
                       {"region", "test"},
                       {"ws_url", "ws://127.0.0.1:9/"},
                       {"node_pubkey_hex", std::string(64, 'e')},
                       {"issued_at_ms", 1},
                       {"expires_at_ms", 2},
                       {"signature_hex", std::string(128, '0')}});
  nlohmann::json t{{"session_id", session_id},         {"target_device_id", "scripted"},
                   {"relay_ws_url", relay_ws_url},     {"controller_token", "ct-secret-" + session_id},
                   {"host_token", "ht-" + session_id}, {"created_at_ms", 1},
                   {"official_verified", true},        {"standby_candidates", standby}};
  if (node_id) t["relay_node_id"] = *node_id;
  return t;
}

class RelayStageRig {
 public:
  // `host_options`: the host's settings and arguments besides its cloud (see ChildHost).
  // `also_hosts`: further loopback addresses the cloud serves on (CloudFixture).
  explicit RelayStageRig(std::vector<std::string> also_hosts = {}, ChildHostOptions host_options = {})
      : cloud(also_hosts) {
    use_test_pinned_hosts();
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.unset(name);
    TraceRecorder::get().take();
    if (!cloud.started()) {
      why_ = "the cloud fixture did not start";
      return;
    }
    client.emplace(wevi_zivara::cloud::CloudClient::create(cloud.base_url()));
    write_file(dir_.path() / "token", "at-relay-host\n");
    host_options.extra_args.insert(host_options.extra_args.end(),
                                   {"--cloud-base", cloud.base_url(), "--cloud-token-file", dir_.file("token")});
    host = std::make_unique<ChildHost>(dir_.path(), HOST_FIXTURE_PATH, std::move(host_options));
    if (host->start() == 0) {
      why_ = "host: " + host->describe();
      return;
    }
    const auto conn = cloud.wait_signal_open();
    if (!conn || !cloud.wait_signal_messages(conn->conn, "register_device", 1)) {
      why_ = "the host did not register: " + host->describe();
      return;
    }
    signal_conn = conn->conn;
  }
  ~RelayStageRig() {
    // Relay legs still waiting for a partner go first, so that nothing outlives the rig.
    if (cloud.started()) cloud.script({{"cmd", "relay_close_waiting"}});
  }

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // Signed in, with the host's PIN, aiming at our host.
  wevi_zivara::cloud::RelayStageInputs inputs() const {
    wevi_zivara::cloud::RelayStageInputs in;
    in.security_pin = kFixturePin;
    in.controller_device_id = kControllerId;
    in.controller_device_name = "Relay Stage Test";
    in.controller_os = "linux";
    in.target_device_id = host ? host->host_id : "";
    in.cloud = std::make_shared<const wevi_zivara::cloud::CloudClient>(client->clone());
    in.access_token = "at-relay-controller";
    return in;
  }

  wevi_zivara::cloud::StageResult run(wevi_zivara::cloud::RelayStageInputs in,
                                      wevi_zivara::cloud::RelayFallbackEnv env = {}) {
    return loop.run(wevi_zivara::cloud::connect_via_relay_paths_probe(std::move(in), std::move(env)));
  }

  // The stage's warnings since the last call (the mesh agent's are left out).
  static std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& l : TraceRecorder::get().take())
      if (l.find("failing over to next candidate") != std::string::npos ||
          l.find("falling back to Official Relay") != std::string::npos)
        out.push_back(l);
    return out;
  }

  // A relay URL on this machine where nothing listens: every connect is refused.
  std::string refused_relay_url(const std::string& session) const {
    return "ws://" + cloud.refused_base_url().substr(7) + "/v1/relay/" + session;
  }
  std::string relay_url(const std::string& session) const {
    return "ws://" + cloud.base_url().substr(7) + "/v1/relay/" + session;
  }

 private:
  ScopedEnv env_;
  TempDir dir_;

 public:
  CloudFixture cloud;
  std::optional<wevi_zivara::cloud::CloudClient> client;
  std::unique_ptr<ChildHost> host;
  int signal_conn = 0;
  StageLoop loop;

 private:
  std::string why_;
};

}  // namespace wevi_test
