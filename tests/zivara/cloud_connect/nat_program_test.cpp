// Smart connect made by the program itself across the real NAT routers of
// support/nat_topology.hpp: `wevi-remote --mcp` (the stdio bridge over a data
// directory signed in to the test cloud) runs in "ctl", our host program in
// "host", the test cloud and coturn in "wan". The cloud hands out the network
// profile whose STUN server is that coturn, in "registered" and at GET
// /v1/public/network-profile; the controller's data directory names none. Each
// connect is a fresh controller process, as a user's would be, with the
// host's PIN handed in through WEVI_MCP_CRED_FD.
//
// No router forwards anything to its LAN, so a direct session across them is
// one whose path was punched: the host's "udp://" address over the reliable
// UDP stream. Otherwise the fixture's relay carries it.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/json/record.hpp"
#include "support/line_program.hpp"
#include "support/mcp_port.hpp"
#include "support/nat_host_stage.hpp"
#include "support/nat_topology.hpp"
#include "support/scoped_env.hpp"
#include "zivara/cloud/agent/host_signal_state.hpp"
#include "zivara/cloud/client/session_file.hpp"
#include "zivara/cloud/connect/hole_punch.hpp"

namespace wevi_test::program_connect {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// How one connect of the program went.
struct Connect {
  std::string path;   // the answer's "transport_kind", empty on failure
  std::string error;  // the failure, with the program's standard error
  std::string err;    // the program's standard error
  std::chrono::milliseconds took{0};
  std::optional<int> exit_status;                         // the program's, once its input closed
  std::size_t relay_sessions = 0;                         // relay sessions the cloud handed out meanwhile
  bool offered = false;                                   // the controller asked the cloud for a punch
  json host_answer;                                       // the host's answer to it (its addresses), if any
  std::optional<std::chrono::milliseconds> answer_after;  // from the controller's offer to that answer, at the cloud
  int answer_conn = 0;                                    // the host's signaling connection that carried it
  int host_conn = 0;                                      // the one the host registered on at the stage's start
  std::string describe() const {
    return (path.empty() ? "failed: " + error : path) + " in " + std::to_string(took.count()) + " ms" +
           (relay_sessions ? ", relay sessions asked: " + std::to_string(relay_sessions) : "") +
           (offered ? ", host's punch answer: " + (host_answer.is_null() ? "none" : host_answer.dump())
                    : ", no punch offer reached the cloud") +
           (answer_after ? " after " + std::to_string(answer_after->count()) + " ms" : "") +
           (answer_conn != 0 && answer_conn != host_conn
                ? " on signaling connection " + std::to_string(answer_conn) + ", not the host's first (" +
                      std::to_string(host_conn) + ")"
                : "");
  }
};

// A descriptor the program inherits, holding its one-time credential.
class CredentialFd {
 public:
  explicit CredentialFd(const std::string& text) : fd_(::memfd_create("wevi-mcp-cred", 0)) {
    if (fd_ < 0 || ::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::lseek(fd_, 0, SEEK_SET) != 0)
      close();
  }
  ~CredentialFd() { close(); }
  CredentialFd(const CredentialFd&) = delete;
  CredentialFd& operator=(const CredentialFd&) = delete;
  int fd() const { return fd_; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

std::string rpc(int id, const std::string& method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
}

// The controller: a data directory signed in to the stage's cloud, whose
// listing names the host as it registered.
class ProgramController {
 public:
  explicit ProgramController(nat::NatHostStage& stage) : stage_(stage), data_(stage.controller_dir()) {
    auto& cloud = *stage.cloud;
    // The application takes a stored session only with a lease its cloud's key signed.
    write_file(data_ / "cloud_authority_pubkey.txt", cloud.authority_pubkey_hex());
    const auto lease = wevi_proto::json::read_text<wevi_proto::cloud::DeviceMeshLease>(
        cloud.sign_lease(std::string(64, 'a'), "user-1").dump());
    ready_ = lease && wevi_zivara::cloud::save_cloud_session(
                          data_, {cloud.base_url(), wevi_proto::cloud::SecretText("at-nat-controller"), "rt", *lease});
    write_mcp_port(data_);  // no graphical application to hand the calls to
    ready_ =
        ready_ && cloud.reply("/v1/mesh/nodes", {{"json", json::array({wevi_proto::json::write_value(stage.node())})}});
  }
  bool ready() const { return ready_; }

  // This connect's punch offer (the first one the cloud logged after `offers_before`) and
  // the host's answer to it, on whichever signaling connection the host holds by then.
  static void find_answer(CloudFixture& cloud, std::size_t offers_before, Connect& seen) {
    const auto offers = cloud.timed_signal_messages("punch_hole_request");
    if (offers.size() <= offers_before) return;
    seen.offered = true;
    const auto& offer = offers[offers_before];
    const auto session = offer.message.value(json::json_pointer("/payload/session_id"), std::string());
    for (const auto& a : cloud.timed_signal_messages("punch_hole_ready")) {
      if (a.message.value(json::json_pointer("/payload/session_id"), std::string()) != session) continue;
      seen.host_answer = a.message.value(json::json_pointer("/payload/host_addrs"), json());
      seen.answer_after = std::chrono::milliseconds(a.t_ms - offer.t_ms);
      seen.answer_conn = a.conn;
      return;
    }
  }

  // One `wevi_connect` of the host by a fresh `wevi-remote --mcp` in "ctl".
  Connect connect_once() {
    Connect seen;
    auto& cloud = *stage_.cloud;
    const auto relays_before = cloud.requests_for("/v1/mesh/relay/session").size();
    const auto offers_before = cloud.timed_signal_messages("punch_hole_request").size();
    const std::string host_id = stage_.host->host_id;
    CredentialFd credential(json{{"host_id", host_id}, {"pin", kFixturePin}}.dump());
    ScopedEnv env;
    env.set("WEVI_ZIVARA_DATA_DIR", data_.string());
    env.set("WEVI_MCP_CRED_FD", std::to_string(credential.fd()));
    // Started from a thread that trusts the stage's cloud, as the program trusts any: its bundle.
    auto program = netns::in_netns(stage_.net.ctl.name(), [&]() -> std::unique_ptr<LineProgram> {
      if (!stage_.trust_cloud_in_this_thread()) return nullptr;
      return std::make_unique<LineProgram>(std::vector<std::string>{WEVI_REMOTE_PATH, "--mcp"});
    });
    if (!program || !program->started()) {
      seen.error = "wevi-remote --mcp did not start in " + stage_.net.ctl.name();
      return seen;
    }
    const json client{{"name", "nat-program-test"}, {"version", "1"}};
    program->send(rpc(1, "initialize",
                      {{"protocolVersion", "2025-03-26"}, {"capabilities", json::object()}, {"clientInfo", client}}));
    program->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // The first call builds the program's state; the connect's own time starts after it.
    program->send(rpc(2, "tools/call", {{"name", "wevi_list_devices"}, {"arguments", json::object()}}));
    const auto answer_of = [&](int id) {
      std::optional<json> answer;
      while (!answer) {
        const auto line = program->read_line(60s);
        if (!line) break;
        auto j = json::parse(*line, nullptr, false);
        if (j.is_object() && j.value("id", 0) == id) answer = std::move(j);
      }
      return answer;
    };
    (void)answer_of(2);
    const auto start = Clock::now();
    program->send(rpc(3, "tools/call", {{"name", "wevi_connect"}, {"arguments", {{"host_id", host_id}}}}));
    const auto answer = answer_of(3);
    seen.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    const auto run = program->finish();
    seen.exit_status = run.status;
    seen.err = run.err;
    seen.relay_sessions = cloud.requests_for("/v1/mesh/relay/session").size() - relays_before;
    seen.host_conn = stage_.signal_conn;
    find_answer(cloud, offers_before, seen);
    const json content = answer ? answer->value(json::json_pointer("/result/structuredContent"), json()) : json();
    if (content.is_object() && !answer->value(json::json_pointer("/result/isError"), false))
      seen.path = content.value("transport_kind", "");
    if (seen.path.empty()) seen.error = (answer ? answer->dump() : std::string("no answer")) + "\nstderr: " + seen.err;
    return seen;
  }

 private:
  nat::NatHostStage& stage_;
  fs::path data_;
  bool ready_ = false;
};

#define WEVI_REQUIRE_NAT_PROGRAM_STAGE()                                                          \
  WEVI_REQUIRE_NAT_TOPOLOGY();                                                                    \
  if (!netns::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed"; \
  if (!netns::have_program("conntrack")) GTEST_SKIP() << "conntrack is not installed"

// Routers that keep the source port (plain masquerade, unsolicited input
// dropped): the punched path carries most sessions. Routers that pick a
// port per destination ("masquerade random"): punching cannot work, and
// the relay carries every one. The cloud's profile gives the punch the
// longest head start and tie-break a profile may: with the built-in 240 ms
// and 400 ms a sanitizer controller on a loaded machine punched too slowly
// as often as not, and the relay that then won is the race working, not
// the punched path failing.
TEST(NatProgram, APunchedPathCarriesTheSessionUnlessTheRoutersPickPortsPerPeer) {
  WEVI_REQUIRE_NAT_PROGRAM_STAGE();
  const struct {
    const char* name;
    bool random_ports;
    bool host_profile_from_cloud;
    int runs;
    int min_direct;  // sessions the punched path carries at least (random ports: none)
  } cases[] = {{"plain masquerade", false, false, 10, 6},
               {"plain masquerade, a host that knows STUN only from the cloud", false, true, 3, 1},
               {"masquerade random", true, false, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nat::TopologyOptions topology;
    topology.ctl_nat.random_ports = c.random_ports;
    topology.host_nat.random_ports = c.random_ports;
    nat::NatHostStage stage(
        HOST_FIXTURE_PATH, topology, {},
        {.cloud_profile = true,
         .host_profile_from_cloud = c.host_profile_from_cloud,
         .global_cloud = true,
         .cloud_profile_fields = {{"wan_ipv4_head_start_ms", 1500}, {"relay_p2p_tiebreak_ms", 800}}});
    ASSERT_TRUE(stage.ok()) << stage.why();
    ProgramController controller(stage);
    ASSERT_TRUE(controller.ready());

    int direct = 0, offered = 0;
    std::vector<Clock::time_point> ends;
    for (int i = 1; i <= c.runs; ++i) {
      // The host answers at most kPunchOffersPerWindow punch offers in any
      // kHostSignalWindow and drops the rest as a burst: the connects are
      // spaced as a user's would be, so that each one's offer is answered.
      // An offer reaches the host before its connect ends, however slowly
      // the controller started, so the window is counted from the ends.
      if (ends.size() >= wevi_zivara::cloud::kPunchOffersPerWindow)
        std::this_thread::sleep_until(ends[ends.size() - wevi_zivara::cloud::kPunchOffersPerWindow] +
                                      wevi_zivara::cloud::kHostSignalWindow + 500ms);
      // Each connect meets routers as fresh ones would be: a pinhole an earlier one left
      // would let this one in directly, unpunched, when its socket got that port.
      ASSERT_TRUE(stage.net.forget_flows_between_sides()) << "the routers still track flows between the sides";
      const auto seen = controller.connect_once();
      ends.push_back(Clock::now());
      std::printf("[%s] run %d: %s\n", c.name, i, seen.describe().c_str());
      std::fflush(stdout);
      ASSERT_FALSE(seen.path.empty()) << seen.describe() << "\n" << stage.describe();
      // Its input closed, the program ends on its own, cleanly, its session and punched path with it.
      EXPECT_EQ(seen.exit_status, 0) << "wevi-remote --mcp did not exit cleanly\nstderr: " << seen.err;
      // A controller offers a punch once it has the cloud's profile and its
      // own mapped address; on a slow machine the relay may win before that,
      // and the race then ends the punch unoffered.
      if (!seen.offered) {
        EXPECT_EQ(seen.path, "official_relay") << seen.describe();
        continue;
      }
      ++offered;
      // The host names its punched address from the cloud's STUN server, also
      // right after it started with servers it cannot reach, and answers
      // while the controller still waits, also while its resolver hangs on
      // the names of those servers.
      EXPECT_NE(seen.host_answer.dump().find("\"udp://"), std::string::npos)
          << seen.describe() << "\ncontroller's stderr: " << seen.err << "\n"
          << stage.describe();
      EXPECT_TRUE(seen.answer_after && *seen.answer_after < wevi_zivara::cloud::kPunchExchangeTimeout)
          << seen.describe();
      if (seen.path == "direct_p2p")
        ++direct;
      else
        EXPECT_EQ(seen.path, "official_relay") << seen.describe();
    }
    EXPECT_GT(offered, 0) << "no connect offered a punch for the host to answer";
    // Each controller fetched the cloud's profile: its STUN server is the only one it could reach.
    EXPECT_GE(stage.cloud->requests_for("/v1/public/network-profile").size(), static_cast<std::size_t>(c.runs));
    if (c.random_ports)
      EXPECT_EQ(direct, 0) << "a path punched through routers that pick a port per peer";
    else
      EXPECT_GE(direct, c.min_direct) << "the punched path carried only " << direct << " of " << c.runs << " sessions";
  }
}

}  // namespace
}  // namespace wevi_test::program_connect
