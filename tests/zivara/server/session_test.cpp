#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/event/welcome_accept.hpp"
#include "server_fixture.hpp"
#include "zivara/e2ee/identity.hpp"

namespace {

using namespace wevi_test::host;
using testing::_;
using wevi_proto::WrpRpcRequest;
namespace ev = wevi_proto::event;

class SessionTest : public ServerFixture {};

TEST_F(SessionTest, PinHelloGetsAWelcomeTheControllerAccepts) {
  wevi_proto::ZivaraTargetSummary target;
  target.id = "primary";
  target.name = "Desk";
  backend_->set_targets({target});
  start();
  EXPECT_CALL(*backend_, on_controller_connected(_, "Test Controller", "linux", "127.0.0.1", false)).Times(1);
  auto c = connected();
  ASSERT_TRUE(c->send_request(WrpRpcRequest(c->hello(*backend_->pin)), 7));
  auto r = c->receive();
  ASSERT_TRUE(r.message) << r.text;
  auto* w = r.message->get<ev::Welcome>();
  ASSERT_NE(w, nullptr) << r.text;
  EXPECT_EQ(r.req_id, 7u);
  EXPECT_TRUE(w->trusted_device_enrolled);
  ASSERT_EQ(w->targets.size(), 1u);
  EXPECT_EQ(w->targets[0].id, "primary");
  ev::WelcomeChecks checks;
  checks.verify_transcript = [&](std::string_view pub, std::string_view sig) {
    return wevi_zivara::e2ee::verify_host_transcript_signature(pub, c->transcript(), sig);
  };
  checks.pin_host_key = [&](std::string_view, std::string_view pub) -> std::expected<void, std::string> {
    if (pub != backend_->keys().public_key_hex()) return std::unexpected(std::string("other key"));
    return {};
  };
  checks.endpoint = "127.0.0.1";
  auto accepted = ev::accept_welcome(*w, checks);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_TRUE(accepted->ticket.has_value());
  EXPECT_TRUE(backend_->trusts(c->identity().public_key_hex()));

  ASSERT_TRUE(c->send_request(WrpRpcRequest(wevi_proto::request::ListTargets{}), 8));
  auto t = c->receive();
  ASSERT_TRUE(t.message) << t.text;
  auto* snap = t.message->get<ev::TargetsSnapshot>();
  ASSERT_NE(snap, nullptr) << t.text;
  EXPECT_EQ(t.req_id, 8u);
  EXPECT_EQ(snap->targets.size(), 1u);
}

// The host of the fixture has its terminal service off.
TEST_F(SessionTest, TerminalRequestsAnswerTheHostsRefusalAfterTheFrame) {
  start();
  auto c = admitted();
  ASSERT_TRUE(c->send_request(WrpRpcRequest(wevi_proto::request::ListTerminals{"primary"}), 3));
  auto r = c->receive();
  ASSERT_TRUE(r.message) << r.text;
  auto* e = r.message->get<ev::Error>();
  ASSERT_NE(e, nullptr) << r.text;
  EXPECT_EQ(e->code, "PERM_TERMINAL_DISABLED");
  EXPECT_EQ(e->message, "PERM_TERMINAL_DISABLED: remote terminal service is disabled on host");
}

}  // namespace
