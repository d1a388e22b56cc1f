#pragma once
// The two-NAT topology (nat_topology.hpp) with its services up and our host
// in the host's LAN, registered with the cloud in wan:
//
//   NatHostStage stage(HOST_FIXTURE_PATH);       built and registered, or stage.why() says what failed
//   NatHostStage stage(path, {.host_nat = {.random_ports = true}});
//   stage.net, stage.stun, *stage.cloud, *stage.host   the parts
//   stage.node()                                 the host as the cloud's mesh directory lists it: the
//                                                addresses it announced on registering
//   stage.controller_dir()                       a data directory for a controller in this process
//   NatHostStage stage(path, {}, {}, {.cloud_profile = true, .global_cloud = true});
//
// The host runs host_fixture with WAN discovery, so its STUN server is the
// one in wan and it announces the router's public address; its data
// directory's profile names that server. So does the controller's, unless
// `cloud_profile` is set: then the cloud hands that profile out instead, in
// "registered" and at GET /v1/public/network-profile, as the real cloud
// does. The host keeps its file unless `host_profile_from_cloud` is set too:
// then its first STUN round, before "registered" arrives, asks the built-in
// servers, which wan does not have (their names wait on a name server that
// never answers). The cloud listens on nat::kWanServices, or with
// `global_cloud` on kGlobalCloud, an
// address of 240.0.0.0/4 that nothing routes and that the relay address
// guard takes as global (a cloud not on this machine, whose relay a
// controller may dial). Everything goes with the stage, also on failure.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/cloud/mesh_node.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/nat_topology.hpp"
#include "support/temp_files.hpp"
#include "support/trusted_ca.hpp"

namespace wevi_test::nat {

// The network profile that points STUN at the server in wan.
inline std::string wan_stun_profile_json() {
  return nlohmann::json{{"stun_servers", {std::string(kWanServices) + ":" + std::to_string(kStunPort)}}}.dump();
}

// Makes the test cloud hand out `profile` as the real one does: the answer of
// GET /v1/public/network-profile and the "network_profile" of "registered".
inline bool serve_network_profile(CloudFixture& cloud, const nlohmann::json& profile) {
  const nlohmann::json registered{{"type", "registered"},
                                  {"payload",
                                   {{"device_id", ""},
                                    {"nodes", nlohmann::json::array()},
                                    {"display_name", "Fixture User"},
                                    {"avatar", ""},
                                    {"network_profile", profile}}}};
  return cloud.reply("/v1/public/network-profile", {{"json", profile}}) &&
         cloud.script({{"cmd", "signal"}, {"on_register", registered}});
}

inline constexpr const char* kGlobalCloud = "240.0.0.1";

struct StageOptions {
  bool cloud_profile = false;  // the cloud hands out the profile; the controller's directory names no STUN server
  bool host_profile_from_cloud = false;  // with cloud_profile: nor does the host's
  bool global_cloud = false;             // the cloud on kGlobalCloud, else on kWanServices
  // with cloud_profile: more fields of the profile the cloud hands out
  nlohmann::json cloud_profile_fields = nlohmann::json::object();
};

class NatHostStage {
  TempDir dir_;  // first: removed after the host that writes into it has stopped

 public:
  NatHostStage(std::string host_fixture_path, TopologyOptions options = {}, ChildHostOptions host_options = {},
               StageOptions stage_options = {})
      : net(options), stun(net) {
    if (!net.ok()) {
      why_ = "topology: " + net.why();
      return;
    }
    if (!stun.ready()) {
      why_ = "STUN server: " + stun.describe();
      return;
    }
    const std::string cloud_address = stage_options.global_cloud ? kGlobalCloud : kWanServices;
    if (stage_options.global_cloud && !net.wan.ip("addr add " + cloud_address + "/32 dev wc")) {
      why_ = "no address " + cloud_address + " in " + net.wan.name();
      return;
    }
    // Like any cloud on another machine it is reached over https (an account's token never
    // goes in clear); its test authority is trusted where trust_cloud_in_this_thread says.
    cloud = netns::in_netns(net.wan.name(), [&] {
      return std::make_unique<CloudFixture>(std::vector<std::string>{}, cloud_address,
                                            test_authority_dir().path().string());
    });
    if (!cloud || !cloud->started()) {
      why_ = "the cloud fixture did not start in " + net.wan.name();
      return;
    }
    const bool from_cloud = stage_options.cloud_profile;
    auto profile = nlohmann::json::parse(wan_stun_profile_json());
    profile.update(stage_options.cloud_profile_fields);
    if (from_cloud && !serve_network_profile(*cloud, profile)) {
      why_ = "the cloud fixture took no network profile";
      return;
    }
    write_file(dir_.path() / "token", "at-nat-host\n");
    host_options.netns = net.host.name();
    host_options.extra_args.insert(
        host_options.extra_args.end(),
        {"--cloud-base", cloud->base_url(), "--cloud-token-file", dir_.file("token"), "--wan-discovery"});
    host = std::make_unique<ChildHost>(dir_.path(), std::move(host_fixture_path), std::move(host_options));
    if (!(from_cloud && stage_options.host_profile_from_cloud))
      write_file(host->data_dir() / "dynamic_net_profile.json", wan_stun_profile_json());
    // Started from a thread that trusts the cloud: the host program's trust bundle holds it.
    int started = 0;
    std::thread([&] {
      if (trust_cloud_in_this_thread()) started = host->start();
    }).join();
    if (started == 0) {
      why_ = "host: " + host->describe();
      return;
    }
    const auto conn = cloud->wait_signal_open();
    if (!conn || !cloud->wait_signal_messages(conn->conn, "register_device", 1)) {
      why_ = "the host did not register: " + host->describe();
      return;
    }
    signal_conn = conn->conn;
    registration_ = cloud->signal_messages(conn->conn, "register_device").at(0)["payload"]["registration"];
    // The registration waits only 120 ms for the host's first WAN discovery;
    // on a busy machine the "udp://" address of a host that knows its STUN
    // server comes with a later heartbeat, which the directory takes as well.
    const bool host_knows_stun = !(from_cloud && stage_options.host_profile_from_cloud);
    if (host_knows_stun && !announces_udp(registration_)) take_heartbeat_addresses(conn->conn);
    std::filesystem::create_directories(dir_.path() / "controller");
    std::filesystem::permissions(dir_.path() / "controller", std::filesystem::perms::owner_all);
    if (!from_cloud) write_file(dir_.path() / "controller" / "dynamic_net_profile.json", wan_stun_profile_json());
  }

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // The host as the mesh directory lists it after its registration.
  wevi_proto::cloud::MeshNodeSummary node() const {
    wevi_proto::cloud::MeshNodeSummary n;
    n.device_id = registration_.value("device_id", "");
    n.user_id = "user-1";
    n.display_name = registration_.value("display_name", "");
    n.os_platform = registration_.value("os_platform", "linux");
    n.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
    n.public_key_hex = registration_.value("public_key_hex", "");
    n.online = true;
    n.wrp_port = registration_.value("wrp_port", std::uint16_t{0});
    n.lan_addrs = registration_.value("lan_addrs", std::vector<std::string>{});
    n.wan_addrs = registration_.value("wan_addrs", std::vector<std::string>{});
    n.requires_pin = registration_.value("requires_pin", false);
    return n;
  }
  const nlohmann::json& registration() const { return registration_; }

  // The calling thread (and what it starts from then on) trusts the cloud's TLS certificate:
  // support/trusted_ca.hpp. A controller's thread calls it before its first connection.
  bool trust_cloud_in_this_thread() const { return trust_ca_in_this_thread(test_authority_file(), dir_.path()); }

  // A data directory for a controller; its profile names the STUN server in wan unless the cloud hands it out.
  std::filesystem::path controller_dir() const { return dir_.path() / "controller"; }
  std::string describe() const { return (host ? host->describe() : "") + "\n" + stun.describe(); }

 private:
  static bool announces_udp(const nlohmann::json& addrs) {
    for (const auto& a : addrs.value("wan_addrs", std::vector<std::string>{}))
      if (a.starts_with("udp://")) return true;
    return false;
  }
  // Takes the addresses of the first heartbeat that names a "udp://" one
  // (every third heartbeat carries them, one every 10 s), within four rounds.
  void take_heartbeat_addresses(int conn) {
    for (std::size_t n = 1; n <= 12; ++n) {
      if (!cloud->wait_signal_messages(conn, "heartbeat", n, std::chrono::seconds(15))) return;
      const auto payload = cloud->signal_messages(conn, "heartbeat").at(n - 1)["payload"];
      if (!announces_udp(payload)) continue;
      registration_["lan_addrs"] = payload["lan_addrs"];
      registration_["wan_addrs"] = payload["wan_addrs"];
      return;
    }
  }

 public:
  TwoNatTopology net;
  WanStun stun;
  std::unique_ptr<CloudFixture> cloud;
  std::unique_ptr<ChildHost> host;
  int signal_conn = 0;  // the host's signaling connection to the cloud

 private:
  nlohmann::json registration_;
  std::string why_;
};

}  // namespace wevi_test::nat
