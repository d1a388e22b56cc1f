// The signal broker: the registry of live connections, the bounded command
// channel, the pending punch-hole answers, and requests over a live agent.
#include "zivara/cloud/agent/signal_broker.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "agent_fixture.hpp"

namespace wevi_test {
namespace {

using namespace wevi_zivara::cloud;
using wevi_zivara::rt::make_oneshot;
using wevi_zivara::rt::make_unbounded_queue;

// Receives a one-shot reply on a private context within a deadline.
template <class T>
std::optional<std::optional<T>> receive(asio::io_context& io, wevi_zivara::rt::OneshotReceiver<T>& rx,
                                        std::chrono::milliseconds limit = 20s) {
  std::optional<std::optional<T>> out;
  asio::co_spawn(io, rx.receive(), [&](std::exception_ptr, std::optional<T> v) { out.emplace(std::move(v)); });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  return out;
}

SignalBrokerCmd punch_request(std::string session, wevi_zivara::rt::OneshotSender<PunchHoleReply> reply) {
  return {SignalBrokerCmd::PunchHoleRequest{"host-1", std::move(session), {"192.0.2.1:5"}, std::move(reply)}};
}

TEST(SignalBrokerRegistry, LookupNormalisesTheBaseAndMatchesTheTokenExactly) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_queue<SignalBrokerCmd>(io.get_executor());
  publish_signal_broker("https://h", "tok-registry", tx);
  EXPECT_TRUE(active_signal_broker("https://h/ ", "tok-registry"));
  EXPECT_TRUE(active_signal_broker(" https://h//", "tok-registry"));
  EXPECT_FALSE(active_signal_broker("https://h", "tok-other"));
  EXPECT_FALSE(active_signal_broker("https://H", "tok-registry"));
  // An ended connection's entry stays but answers nothing.
  rx.close();
  EXPECT_FALSE(active_signal_broker("https://h", "tok-registry"));
}

TEST(SignalBrokerRegistry, TheTransportResetEmptiesIt) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_queue<SignalBrokerCmd>(io.get_executor());
  publish_signal_broker("https://reset.example", "tok-reset", tx);
  ASSERT_TRUE(active_signal_broker("https://reset.example", "tok-reset"));
  clear_active_signal_brokers();
  EXPECT_FALSE(active_signal_broker("https://reset.example", "tok-reset"));
}

TEST(SignalBrokerChannel, AFullChannelFailsTheSendAtOnce) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_queue<SignalBrokerCmd>(io.get_executor());
  SignalBrokerSender sender(tx);
  for (std::size_t i = 0; i < kBrokerChannelLimit; ++i) {
    auto [reply, ignored] = make_oneshot<PunchHoleReply>(io.get_executor());
    ASSERT_TRUE(sender.send(punch_request("s" + std::to_string(i), std::move(reply)))) << i;
  }
  auto [reply, waiting] = make_oneshot<PunchHoleReply>(io.get_executor());
  EXPECT_FALSE(sender.send(punch_request("one too many", std::move(reply))));
  auto got = receive(io, waiting);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);  // its reply channel closed without a value
  ASSERT_TRUE(rx.try_pop());
  auto [again, unused] = make_oneshot<PunchHoleReply>(io.get_executor());
  EXPECT_TRUE(sender.send(punch_request("room again", std::move(again))));
}

TEST(PendingPunchTable, ANewerWaiterReplacesTheOlderAndTakesTheAnswer) {
  asio::io_context io;
  wevi_zivara::rt::ManualClock clock;
  PendingPunchTable table(clock);
  auto [tx1, rx1] = make_oneshot<PunchHoleReply>(io.get_executor());
  auto [tx2, rx2] = make_oneshot<PunchHoleReply>(io.get_executor());
  ASSERT_TRUE(table.insert("s", std::move(tx1)));
  ASSERT_TRUE(table.insert("s", std::move(tx2)));
  EXPECT_TRUE(table.answer("s", std::vector<std::string>{"203.0.113.1:1"}));
  EXPECT_FALSE(table.answer("s", std::vector<std::string>{}));  // nobody waits any more
  auto first = receive(io, rx1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto second = receive(io, rx2);
  ASSERT_TRUE(second && *second && **second);
  EXPECT_EQ(***second, std::vector<std::string>{"203.0.113.1:1"});
}

TEST(PendingPunchTable, WaitersLeaveAfterTenSecondsAndAtMostSixtyFourWait) {
  asio::io_context io;
  wevi_zivara::rt::ManualClock clock;
  PendingPunchTable table(clock);
  std::vector<wevi_zivara::rt::OneshotReceiver<PunchHoleReply>> waiting;
  for (std::size_t i = 0; i < kPendingPunchLimit; ++i) {
    auto [tx, rx] = make_oneshot<PunchHoleReply>(io.get_executor());
    ASSERT_TRUE(table.insert("s" + std::to_string(i), std::move(tx)));
    waiting.push_back(std::move(rx));
  }
  auto [late_tx, late_rx] = make_oneshot<PunchHoleReply>(io.get_executor());
  EXPECT_FALSE(table.insert("late", std::move(late_tx)));
  clock.advance(9999ms);
  table.prune();
  EXPECT_EQ(table.size(), kPendingPunchLimit);
  clock.advance(1ms);
  auto [fresh_tx, fresh_rx] = make_oneshot<PunchHoleReply>(io.get_executor());
  EXPECT_TRUE(table.insert("fresh", std::move(fresh_tx)));
  EXPECT_EQ(table.size(), 1u);
  auto gone = receive(io, waiting.front());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

class BrokerOverAgent : public AgentTest {};

TEST_F(BrokerOverAgent, APunchRequestTravelsOnTheLiveConnectionAndItsAnswerComesBack) {
  token = "tok-broker-live";
  cloud.script({{"cmd", "signal"}, {"on_register", nullptr}});
  start();
  auto conn = cloud.wait_signal_open();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(cloud.wait_signal_messages(conn->conn, "register_device", 1));
  // Not published before the cloud confirms the registration.
  EXPECT_FALSE(active_signal_broker(cloud.base_url(), token));
  ASSERT_TRUE(cloud.signal_send(
      {{"json",
        {{"type", "registered"},
         {"payload",
          {{"device_id", ""}, {"nodes", nlohmann::json::array()}, {"display_name", "x"}, {"avatar", ""}}}}}}));
  ASSERT_TRUE(eventually([&] { return active_signal_broker(cloud.base_url() + "/ ", token).has_value(); }));

  asio::io_context io;
  auto broker = active_signal_broker(cloud.base_url(), token);
  auto [reply, answer] = make_oneshot<PunchHoleReply>(io.get_executor());
  ASSERT_TRUE(broker->send(punch_request("sess-1", std::move(reply))));
  ASSERT_TRUE(cloud.wait_signal_messages(conn->conn, "punch_hole_request", 1));
  const auto sent = cloud.signal_messages(conn->conn, "punch_hole_request").at(0)["payload"];
  EXPECT_EQ(sent["target_device_id"], "host-1");
  EXPECT_EQ(sent["session_id"], "sess-1");
  EXPECT_EQ(sent["controller_addrs"], nlohmann::json::array({"192.0.2.1:5"}));
  // An answer for another session reaches nobody; the right one reaches the requester.
  for (const char* session : {"sess-other", "sess-1"})
    ASSERT_TRUE(cloud.signal_send({{"json",
                                    {{"type", "punch_hole_ready"},
                                     {"payload",
                                      {{"target_device_id", "dev-agent-test"},
                                       {"session_id", session},
                                       {"host_addrs", nlohmann::json::array({"203.0.113.4:47001"})}}}}}}));
  auto got = receive(io, answer);
  ASSERT_TRUE(got && *got && **got);
  EXPECT_EQ(***got, std::vector<std::string>{"203.0.113.4:47001"});
}

TEST_F(BrokerOverAgent, ABridgeRequestIsWrittenAndConfirmedAndAnEndedConnectionAnswersNothing) {
  token = "tok-broker-bridge";
  start();
  auto conn = registered_conn();
  ASSERT_TRUE(eventually([&] { return active_signal_broker(cloud.base_url(), token).has_value(); }));
  asio::io_context io;
  auto [reply, done] = make_oneshot<BridgeReply>(io.get_executor());
  ASSERT_TRUE(active_signal_broker(cloud.base_url(), token)
                  ->send({SignalBrokerCmd::EphemeralBridge{"host-2", "sess-b", "wss://relay.example/v1/relay/sess-b",
                                                           "ht", std::move(reply)}}));
  auto got = receive(io, done);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(**got);
  ASSERT_TRUE(cloud.wait_signal_messages(conn.conn, "ephemeral_self_hosted_bridge", 1));
  const auto sent = cloud.signal_messages(conn.conn, "ephemeral_self_hosted_bridge").at(0)["payload"];
  EXPECT_EQ(sent["relay_ws_url"], "wss://relay.example/v1/relay/sess-b");
  EXPECT_EQ(sent["host_token"], "ht");

  // A request still waiting when the connection ends sees its channel close.
  auto [pending, closed] = make_oneshot<PunchHoleReply>(io.get_executor());
  ASSERT_TRUE(active_signal_broker(cloud.base_url(), token)->send(punch_request("sess-w", std::move(pending))));
  ASSERT_TRUE(cloud.wait_signal_messages(conn.conn, "punch_hole_request", 1));
  ASSERT_TRUE(cloud.signal_drop(conn.conn));
  auto after = receive(io, closed);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_TRUE(eventually([&] { return !active_signal_broker(cloud.base_url(), token).has_value(); }));
}

}  // namespace
}  // namespace wevi_test
