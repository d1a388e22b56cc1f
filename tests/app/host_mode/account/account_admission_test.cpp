// A controller signed in to the host's own account is let in by its lease,
// end to end: the whole program hosts this computer under a test Xvfb, inside
// a network namespace of the test, signed in to the test cloud (its stored
// session and the cloud's authority key, as a sign-in leaves them); the
// command line's `zivara connect`, signed in from a data directory of its
// own, finds the host in the cloud's listing and connects without a PIN.
// Another account, or a host that wants same-account controllers verified,
// falls to the credential path: with the approval switch on the host asks its
// local user, and the command line is refused once nobody answers; with it off
// nobody is asked and the command line is told at once to give the access code.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "app/startup/program_rig.hpp"
#include "app/state/app_state.hpp"
#include "proto/json/record.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/temp_files.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/client/session_file.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/trust_stores/security_audit.hpp"

namespace {

using frame_test::ProgramRig;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cc = wevi_zivara::cloud;
namespace netns = wevi_test::netns;

constexpr const char* kHostId = "wcremote-a1b2c3d4e5f6";
constexpr const char* kControllerId = "wcremote-0f1e2d3c4b5a";
constexpr const char* kHostAddress = "127.0.0.1:17582";  // the program's host port, in the namespace

// No STUN, hole punching or port mapping: everything stays on the namespace's loopback.
void write_quiet_net_profile(const fs::path& dir) {
  wevi_test::write_file(dir / "dynamic_net_profile.json", json{{"enable_stun_discovery", false},
                                                               {"stun_servers", json::array()},
                                                               {"enable_udp_hole_punch", false},
                                                               {"enable_tcp_simul_open", false},
                                                               {"enable_upnp_portmap", false}}
                                                              .dump());
}

// A data directory signed in to `user_id` of the test cloud: this device's id, its
// identity key named by a lease the cloud signed, the stored session and the key.
// Returns the device's public key.
std::string sign_in(wevi_test::CloudFixture& cloud, const fs::path& dir, const std::string& device_id,
                    const std::string& user_id) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  wevi_test::write_file(dir / "device-id.txt", device_id);
  write_quiet_net_profile(dir);
  auto identity = wevi_zivara::e2ee::HostIdentityKeypair::load_or_generate(dir);
  EXPECT_TRUE(identity) << identity.error();
  if (!identity) return "";
  const auto signed_lease = cloud.sign_lease(identity->public_key_hex(), user_id);
  auto lease = wevi_proto::json::read_text<wevi_proto::cloud::DeviceMeshLease>(signed_lease.dump());
  EXPECT_TRUE(lease) << signed_lease.dump();
  if (!lease) return "";
  const auto saved = cc::save_cloud_session(dir, {cloud.base_url(), wevi_proto::cloud::SecretText("at-" + device_id),
                                                  wevi_proto::cloud::SecretText("rt-" + device_id), std::move(*lease)});
  EXPECT_TRUE(saved) << saved.error();
  cc::set_trusted_cloud_authority_pubkey(cloud.authority_pubkey_hex());  // into `dir`, attached by the save
  EXPECT_TRUE(fs::exists(dir / cc::kAuthorityPubkeyFileName));
  return identity->public_key_hex();
}

// The cloud's mesh listing: the host, reachable on the namespace's loopback.
json host_node(const std::string& key_hex) {
  return json{{"device_id", kHostId},
              {"user_id", "user-1"},
              {"display_name", "Account Desk"},
              {"os_platform", "linux"},
              {"node_kind", "linux_desktop"},
              {"public_key_hex", key_hex},
              {"online", true},
              {"wrp_port", 17582},
              {"lan_addrs", json::array({kHostAddress})},
              {"wan_addrs", json::array()},
              {"requires_pin", true},
              {"targets", json::array()},
              {"last_seen_ms", 1700000000000LL}};
}

bool host_port_open(const std::string& ns) {
  return netns::in_netns(ns, [] {
    return wevi_test::wait_until(
        [] {
          asio::io_context io;
          asio::ip::tcp::socket s(io);
          std::error_code ec;
          s.connect({asio::ip::make_address("127.0.0.1"), 17582}, ec);
          return !ec;
        },
        60s);
  });
}

std::string audit_log(const fs::path& dir) {
  return wevi_test::file_text(dir / wevi_zivara::e2ee::kSecurityAuditFileName);
}

// How the host answers the command line.
enum class Outcome {
  admitted,     // by its account, nobody asked
  asked,        // the local user asked; nobody answered within the 30 s
  code_needed,  // nobody asked: the access code or PIN is needed
};

struct Case {
  const char* name;
  bool manual_approval;
  bool verify_same_account;
  const char* controller_account;
  Outcome outcome;
};

class AccountAdmission : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const std::string why = ProgramRig::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    rig_ = std::make_unique<ProgramRig>();
    ASSERT_TRUE(rig_->ok()) << rig_->trouble();
    cloud_ = netns::in_netns(rig_->ns(), [] { return std::make_unique<wevi_test::CloudFixture>(); });
    ASSERT_TRUE(cloud_ && cloud_->started());
  }
  void TearDown() override { cc::set_active_cloud_lease(std::nullopt); }

  std::unique_ptr<ProgramRig> rig_;
  std::unique_ptr<wevi_test::CloudFixture> cloud_;
};

TEST_P(AccountAdmission, TheCommandLineReachesTheHostingProgram) {
  const Case& c = GetParam();
  const fs::path host_dir = rig_->data();
  const fs::path controller_dir = rig_->tmp().path() / "controller";
  const std::string host_key = sign_in(*cloud_, host_dir, kHostId, "user-1");
  ASSERT_FALSE(host_key.empty());
  ASSERT_FALSE(sign_in(*cloud_, controller_dir, kControllerId, c.controller_account).empty());
  // The hosting program's MCP gateway shares the namespace's loopback: the command line
  // is pointed at a gateway port of its own, where nothing listens, so that it runs its
  // connects itself as on a computer of its own.
  wevi_test::write_file(controller_dir / ".mcp_port", "17591");

  // The host's switches, as the settings window stores them; the dynamic access code
  // stays on, so a controller that is not let in by its account is asked for it.
  {
    auto state = wevi_zivara_app_lib::ZivaraAppState::with_data_dir_opts(host_dir, false);
    auto& host = *state->agent_host;
    host.set_security_options(true, c.manual_approval, c.verify_same_account);
    host.hosting_remembered = true;
    host.remember_hosting_state = true;
    host.persist_security_settings();
  }
  ASSERT_TRUE(cloud_->reply("/v1/mesh/nodes", {{"json", json::array({host_node(host_key)})}}));

  auto app = rig_->start(WEVI_REMOTE_PATH);
  ASSERT_TRUE(rig_->wait_log("window main page loaded")) << app->describe() << rig_->log();
  ASSERT_TRUE(host_port_open(rig_->ns())) << app->describe() << rig_->log();

  const auto started = std::chrono::steady_clock::now();
  // It asks to be trusted (`--trust`): an admission by its account then enrols its key.
  auto cli = rig_->start("/usr/bin/env", {"WEVI_ZIVARA_DATA_DIR=" + controller_dir.string(), WEVI_REMOTE_PATH, "zivara",
                                          "connect", "--trust", kHostId});
  const std::optional<int> status = cli->wait_exit(90s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "[ case ] " << c.name << ": exit " << status.value_or(-1) << " in " << took.count()
            << " ms: " << cli->log() << "\n";
  const std::string audit = audit_log(host_dir);
  if (c.outcome == Outcome::admitted) {
    ASSERT_EQ(status, std::optional(0)) << cli->describe() << rig_->log();
    EXPECT_NE(cli->log().find("(" + std::string(kHostId) + ") [transport="), std::string::npos) << cli->describe();
    // Let in by its account: no PIN proof and no approval was asked of anyone.
    EXPECT_EQ(audit.find("auth_pin_verified"), std::string::npos) << audit;
    EXPECT_EQ(audit.find("auth_manual_approved"), std::string::npos) << audit;
    // The admission without verification enrols the controller's key, as trust was asked.
    EXPECT_NE(audit.find("trusted_controller_enrolled"), std::string::npos) << audit;
  } else {
    ASSERT_TRUE(status) << cli->describe();
    EXPECT_NE(*status, 0) << cli->describe();
    EXPECT_EQ(cli->log().find("Connected to"), std::string::npos) << cli->describe();
    if (c.outcome == Outcome::asked) {
      // The hello fell to the host's credential path: the local user was asked, and
      // nobody answered within the approval's 30 s.
      EXPECT_NE(cli->log().find("manual_rejected"), std::string::npos) << cli->describe();
      EXPECT_NE(audit.find("auth_manual_timeout"), std::string::npos) << audit;
    } else {
      // The approval switch is off: nobody here is asked, and the command line,
      // which has no one to ask for a code, is told the host wants one.
      EXPECT_NE(cli->log().find("pin_or_token_required"), std::string::npos) << cli->describe();
      EXPECT_EQ(cli->log().find("manual_rejected"), std::string::npos) << cli->describe();
      EXPECT_EQ(audit.find("auth_manual_"), std::string::npos) << audit;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccountAdmission,
    testing::Values(Case{"same account, manual approval off", false, false, "user-1", Outcome::admitted},
                    Case{"same account, manual approval on", true, false, "user-1", Outcome::admitted},
                    Case{"same account, verification required", true, true, "user-1", Outcome::asked},
                    Case{"same account, verification required, manual approval off", false, true, "user-1",
                         Outcome::code_needed},
                    Case{"another account", true, false, "user-2", Outcome::asked},
                    Case{"another account, manual approval off", false, false, "user-2", Outcome::code_needed}),
    [](const testing::TestParamInfo<Case>& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
