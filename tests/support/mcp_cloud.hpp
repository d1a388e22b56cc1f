#pragma once
// What the MCP hosts' cloud tests share: the test cloud's mesh listing naming our host,
// a network profile that keeps smart connect on loopback (no STUN, no hole punching),
// and the cache file's modification time set back.
//
//   write_quiet_net_profile(data_dir);               before the host or state is made
//   cloud.reply("/v1/mesh/nodes", {{"json", json::array({mesh_node_json(id, addr, key)})}});
//   age_file(data_dir / "mesh_peers_cache.json", 31s);
//   serve_private_peers(cloud, key, peers);          the test cloud as the private cloud
//   host_in_private_room(cloud, host, key, "314159265");
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/self_hosted_peers.hpp"
#include "proto/json/record.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/temp_files.hpp"
#include "zivara/cloud_relay/relay_host_support.hpp"

namespace wevi_test {

// "dynamic_net_profile.json" without STUN discovery, hole punching or simultaneous open.
// Its direct probes may last as long as a profile allows: they reach our real host, and
// the default 650 ms was outlasted by a handshake under the sanitizers on a busy machine
// (the race then went on to the cloud's relay, which knows no such host).
inline void write_quiet_net_profile(const std::filesystem::path& data_dir) {
  write_file(data_dir / "dynamic_net_profile.json", nlohmann::json{{"enable_stun_discovery", false},
                                                                   {"stun_servers", nlohmann::json::array()},
                                                                   {"enable_udp_hole_punch", false},
                                                                   {"enable_tcp_simul_open", false},
                                                                   {"enable_upnp_portmap", false},
                                                                   {"lan_probe_timeout_ms", 3000},
                                                                   {"wan_probe_timeout_ms", 3000}}
                                                        .dump());
}

// A mesh record of the cloud's listing for a host at `address` ("127.0.0.1:<port>").
inline nlohmann::json mesh_node_json(const std::string& device_id, const std::string& address,
                                     const std::string& key_hex, const std::string& name = "Fixture Desktop") {
  wevi_proto::cloud::MeshNodeSummary n;
  n.device_id = device_id;
  n.user_id = "user-1";
  n.display_name = name;
  n.os_platform = "linux";
  n.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
  n.public_key_hex = key_hex;
  n.online = true;
  n.wrp_port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  n.lan_addrs = {address};
  n.requires_pin = true;
  n.last_seen_ms = 1700000000000ULL;
  return wevi_proto::json::write_value(n);
}

// A peer of a private cloud's directory (its "peers" list) for a host at `address`.
inline nlohmann::json private_peer_json(const std::string& device_id, const std::string& address) {
  wevi_proto::cloud::SelfHostedPeerSummary p;
  p.device_id = device_id;
  p.display_name = "Private Peer";
  p.os_platform = "linux";
  p.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
  p.online = true;
  p.wrp_port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  p.lan_addrs = {address};
  p.requires_pin = true;
  return wevi_proto::json::write_value(p);
}

// The test cloud as the standby private cloud: its address, and its directory for `key`.
inline std::string private_node_url(const CloudFixture& cloud) {
  return "ws://127.0.0.1:" + std::to_string(cloud.port());
}
inline bool serve_private_peers(CloudFixture& cloud, const std::string& key, nlohmann::json peers) {
  return cloud.script({{"cmd", "self_hosted"}, {"access_key", key}, {"peers", std::move(peers)}});
}
// `host` started and waiting in the private cloud's room `room`, as its standby link
// would, while the private cloud's directory for `key` lists nobody.
inline bool host_in_private_room(CloudFixture& cloud, RelayHostStage& host, const std::string& key,
                                 const std::string& room) {
  return host.start() && serve_private_peers(cloud, key, nlohmann::json::array()) &&
         host.wait_in_room(private_node_url(cloud), room, "ht-" + random_token());
}

// Sets the file's modification time `age` into the past (negative: the future).
inline bool age_file(const std::filesystem::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  const struct timeval at = {static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  const struct timeval times[2] = {at, at};
  return ::utimes(path.c_str(), times) == 0;
}

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace wevi_test
