// A command-line sign-in, then the graphical program on the same data directory with
// hosting on: it takes the stored session (its lease checked under the authority key the
// sign-in kept) and registers this device with the cloud. The program, the sign-in and the
// test cloud run inside a network namespace of the test (loopback only), on a private Xvfb.
#include <gtest/gtest.h>

#include <memory>

#include "app/startup/program_rig.hpp"
#include "app/state/app_state.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/run_program.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using frame_test::ProgramRig;
namespace netns = wevi_test::netns;

TEST(WindowAfterCommandLineSignIn, HostingRegistersThisDeviceWithTheCloud) {
  if (const std::string why = ProgramRig::unavailable(); !why.empty()) GTEST_SKIP() << why;
  ProgramRig rig;
  ASSERT_TRUE(rig.ok()) << rig.trouble();
  // The cloud inside the namespace, where the program can reach it.
  auto cloud = netns::in_netns(rig.ns(), [] { return std::make_unique<wevi_test::CloudFixture>(); });
  ASSERT_TRUE(cloud && cloud->started());

  // Hosting on, as the program will read it.
  {
    auto state = wevi_zivara_app_lib::ZivaraAppState::with_data_dir_opts(rig.data(), false);
    auto& host = *state->agent_host;
    host.set_security_pin("482913");
    host.hosting_remembered = true;
    host.remember_hosting_state = true;
    host.persist_security_settings();
  }

  const json lease = cloud->sign_lease(std::string(64, 'a'), "user-9");
  ASSERT_TRUE(cloud->reply("/v1/auth/login", {{"method", "POST"},
                                              {"times", 1},
                                              {"json",
                                               {{"user_id", "user-9"},
                                                {"email", lease.value("email", "")},
                                                {"display_name", "Window Tester"},
                                                {"avatar", ""},
                                                {"access_token", "at-window"},
                                                {"refresh_token", "rt-window"},
                                                {"lease", lease}}}}));
  const auto signed_in = netns::in_netns(rig.ns(), [&] {
    return wevi_test::run_program({WEVI_REMOTE_PATH, "login", "--email", "user@example.test", "--password-stdin",
                                   "--cloud-url", cloud->base_url()},
                                  "pw-window\n");
  });
  ASSERT_EQ(signed_in.status, 0) << signed_in.err;

  auto app = rig.start(WEVI_REMOTE_PATH);
  const auto conn = cloud->wait_signal_open(1, 60s);
  ASSERT_TRUE(conn) << app->describe() << rig.log();
  ASSERT_TRUE(cloud->wait_signal_messages(conn->conn, "register_device", 1, 60s)) << rig.log();
  // This device, under the stored session's token.
  const json hello = cloud->signal_messages(conn->conn, "register_device").at(0).at("payload");
  EXPECT_EQ(hello.value("access_token", ""), "at-window");
  EXPECT_EQ(hello.at("registration").value("device_id", ""), wevi_test::file_text(rig.data() / "device-id.txt"))
      << hello.dump();
}

}  // namespace
