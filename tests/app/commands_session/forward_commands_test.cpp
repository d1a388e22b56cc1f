// Port forwards through the dispatcher against our host: a forward to an echo server on
// the host's side carries two round trips and shows them in its counters; closed, its
// port refuses; the texts of refusals.
#include "support/session_fixture.hpp"
#include "support/tcp_echo.hpp"

namespace {

using namespace wevi_test;

class Forwards : public SessionFixture {};

TEST_F(Forwards, ForwardToAnEchoServerListedAndClosed) {
  TcpEcho echo;
  ASSERT_NE(echo.port, 0) << echo.peer.describe();
  EXPECT_EQ(ok("list_zivara_port_forwards", {{"hostId", host_id_}}), json::array());
  const json opened = ok("open_zivara_port_forward", {{"hostId", host_id_},
                                                      {"targetId", desktop_target()},
                                                      {"zivaraHost", "127.0.0.1"},
                                                      {"zivaraPort", echo.port},
                                                      {"label", "echo"}});
  EXPECT_EQ(opened.at("host_id"), host_id_);
  EXPECT_EQ(opened.at("label"), "echo");
  EXPECT_EQ(opened.at("zivara_port"), echo.port);
  const auto port = opened.at("local_port").get<std::uint16_t>();
  EXPECT_NE(port, 0);
  EXPECT_EQ(opened.at("local_addr"), "127.0.0.1:" + std::to_string(port));

  const std::string payload(200'000, 'z');
  for (int round = 0; round < 2; ++round) {
    const auto back = echo_round_trip(port, payload);
    ASSERT_TRUE(back) << host_->describe() << echo.peer.describe();
    EXPECT_TRUE(*back == payload) << "round " << round;
  }
  ASSERT_TRUE(wait_until([&] {
    const json listed = ok("list_zivara_port_forwards", {{"hostId", host_id_}});
    return listed.size() == 1 && listed[0].at("total_connections") == 2 &&
           listed[0].at("bytes_tx") == 2 * payload.size() && listed[0].at("bytes_rx") == 2 * payload.size();
  })) << ok("list_zivara_port_forwards", {{"hostId", host_id_}}).dump();

  // A blank id closes nothing (the client would take it for all of them).
  EXPECT_EQ(ok("close_zivara_port_forward", {{"hostId", host_id_}, {"tunnelId", "  "}}), 0);
  EXPECT_EQ(ok("close_zivara_port_forward", {{"hostId", host_id_}, {"tunnelId", "nope"}}), 0);
  EXPECT_EQ(ok("close_zivara_port_forward", {{"hostId", host_id_}, {"tunnelId", opened.at("tunnel_id")}}), 1);
  EXPECT_EQ(ok("list_zivara_port_forwards", {{"hostId", host_id_}}), json::array());
  EXPECT_FALSE(echo_round_trip(port, "after close", std::chrono::seconds(5)));
}

TEST_F(Forwards, RefusalsSayWhy) {
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"list_zivara_port_forwards", {{"hostId", "Nope"}}, "host 'Nope' is not connected"},
      {"close_zivara_port_forward", {{"hostId", "Nope"}, {"tunnelId", "x"}}, "host 'Nope' is not connected"},
      {"open_zivara_port_forward",
       {{"hostId", "Nope"}, {"targetId", "t"}, {"zivaraHost", "h"}, {"zivaraPort", 1}},
       "host 'Nope' is not connected"},
      {"open_zivara_port_forward",
       {{"hostId", host_id_}, {"targetId", desktop_target()}, {"zivaraHost", " "}, {"zivaraPort", 9}},
       "INVALID_ARGUMENT: zivara_host must be non-empty and zivara_port must be in 1..=65535"},
      {"open_zivara_port_forward",
       {{"hostId", host_id_}, {"targetId", desktop_target()}, {"zivaraHost", "127.0.0.1"}, {"zivaraPort", 0}},
       "INVALID_ARGUMENT: zivara_host must be non-empty and zivara_port must be in 1..=65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.args;
  EXPECT_EQ(ok("list_zivara_port_forwards", {{"hostId", host_id_}}), json::array()) << "nothing opened";
}

}  // namespace
