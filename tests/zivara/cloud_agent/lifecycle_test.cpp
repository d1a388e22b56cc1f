// The agent's connection: registration, heartbeats by the clock, silence,
// pings, stop and reconnect, the pause after a lost connection.
#include "zivara/cloud/agent/mesh_agent.hpp"

#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace wevi_test {
namespace {

using nlohmann::json;

class AgentLifecycle : public AgentTest {};

TEST_F(AgentLifecycle, RegistersWithTheTokenAndTheStartersAddressesWhenNotHosting) {
  start();
  auto conn = registered_conn();
  const auto reg = cloud.signal_messages(conn.conn, "register_device").at(0);
  EXPECT_EQ(reg["payload"]["access_token"], token);
  const auto& r = reg["payload"]["registration"];
  EXPECT_EQ(r["device_id"], "dev-agent-test");
  EXPECT_EQ(r["wrp_port"], 0);
  // With port 0 the lists stay as the starter gave them.
  EXPECT_EQ(r["lan_addrs"], json::array({"10.9.9.9:1"}));
  EXPECT_EQ(r["wan_addrs"], json::array({"198.51.100.7:47001"}));
  // Client frames are masked, and the request went to the signaling path.
  EXPECT_TRUE(cloud.signal_frames(conn.conn).at(0).value("masked", false));
  EXPECT_EQ(cloud.requests_for("/v1/signal").size(), 1u);
  EXPECT_FALSE(handle->last_error());
}

TEST_F(AgentLifecycle, RegisteredFillsTheCellsAndClearsTheLastError) {
  // The first attempt fails, leaving an error that the confirmation clears.
  cloud.script({{"cmd", "signal"},
                {"on_register",
                 {{"type", "registered"},
                  {"payload",
                   {{"device_id", "dev-agent-test"},
                    {"nodes", json::array({mesh_node_json("node-1")})},
                    {"display_name", "Ada"},
                    {"avatar", "a.png"}}}}}});
  fallbacks = {cloud.base_url()};
  start(cloud.refused_base_url());
  ASSERT_TRUE(eventually([&] { return handle->last_error().has_value(); }));
  clock.advance(1200ms);
  registered_conn();
  ASSERT_TRUE(eventually([&] { return !handle->nodes_snapshot().empty(); }));
  EXPECT_EQ(handle->nodes_snapshot().at(0).device_id, "node-1");
  auto p = handle->latest_profile();
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<0>(*p), "Ada");
  EXPECT_EQ(std::get<1>(*p), "a.png");
  EXPECT_EQ(std::get<2>(*p), 1u);
  EXPECT_FALSE(handle->last_error());
}

TEST_F(AgentLifecycle, HeartbeatsFollowTheClockEveryTenSecondsWithAPingBeforeEach) {
  cloud.script({{"cmd", "signal"}, {"on_heartbeat", nullptr}});
  start();
  auto conn = registered_conn();
  // Nothing before the clock moves: the first tick of the interval is taken at the start.
  clock.advance(9999ms);
  cloud.sync();
  EXPECT_TRUE(cloud.signal_messages(conn.conn, "heartbeat").empty());
  clock.advance(1ms);
  ASSERT_TRUE(cloud.wait_signal_messages(conn.conn, "heartbeat", 1));
  ASSERT_TRUE(next_heartbeat(conn.conn, 2));
  const auto frames = cloud.signal_frames(conn.conn);
  std::vector<std::string> ops;
  for (const auto& f : frames)
    ops.push_back(f.value("op", "") == "text" ? json::parse(f.value("data", "")).value("type", "") : f.value("op", ""));
  EXPECT_EQ(ops, (std::vector<std::string>{"register_device", "ping", "heartbeat", "ping", "heartbeat"}));
  const auto hb = cloud.signal_messages(conn.conn, "heartbeat").at(0)["payload"];
  EXPECT_EQ(hb["device_id"], "dev-agent-test");
  EXPECT_EQ(hb["targets"], json::array());
  // Not hosting: no addresses on any tick.
  EXPECT_FALSE(hb.contains("lan_addrs"));
  EXPECT_FALSE(hb.contains("wan_addrs"));
}

TEST_F(AgentLifecycle, AHostSendsItsAddressesOnRegistrationAndEveryThirdHeartbeat) {
  addrs.lan = {"192.168.7.20:47001", "[fd00::20]:47001"};
  addrs.portmap = {"203.0.113.5:47001"};
  start(cloud.base_url(), test_registration(47001));
  auto conn = registered_conn();
  const auto r = cloud.signal_messages(conn.conn, "register_device").at(0)["payload"]["registration"];
  EXPECT_EQ(r["lan_addrs"], json::array({"192.168.7.20:47001", "[fd00::20]:47001"}));
  EXPECT_EQ(r["wan_addrs"], json::array({"198.51.100.7:47001", "[fd00::20]:47001", "203.0.113.5:47001"}));
  for (std::size_t n = 1; n <= 6; ++n) ASSERT_TRUE(next_heartbeat(conn.conn, n));
  const auto beats = cloud.signal_messages(conn.conn, "heartbeat");
  for (std::size_t i = 0; i < beats.size(); ++i) {
    const bool with = (i + 1) % 3 == 0;
    EXPECT_EQ(beats[i]["payload"].contains("wan_addrs"), with) << "heartbeat " << i + 1;
    if (with) EXPECT_EQ(beats[i]["payload"]["wan_addrs"], r["wan_addrs"]);
  }
}

// Silence is measured from the last bytes received; a tick at exactly 65 s keeps the connection.
struct SilenceCase {
  const char* name;
  std::chrono::milliseconds ping_at;  // after the connection start
  bool kept_at_70s;
};

class AgentSilence : public AgentTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(AgentSilence, TheTickAfterMoreThanSixtyFiveSilentSecondsCloses) {
  cloud.script({{"cmd", "signal"}, {"on_heartbeat", nullptr}});
  start();
  auto conn = registered_conn();
  clock.advance(GetParam().ping_at);
  ASSERT_TRUE(cloud.signal_send({{"op", "ping"}, {"data", "quiet"}}));
  ASSERT_TRUE(cloud.wait_signal_frames(conn.conn, "pong", 1));  // the bytes were taken
  clock.advance(10s - GetParam().ping_at);
  for (std::size_t n = 1; n <= 6; ++n)
    ASSERT_TRUE(n == 1 ? cloud.wait_signal_messages(conn.conn, "heartbeat", 1) : next_heartbeat(conn.conn, n));
  clock.advance(10s);  // the tick at 70 s
  if (GetParam().kept_at_70s) {
    ASSERT_TRUE(cloud.wait_signal_messages(conn.conn, "heartbeat", 7));
    EXPECT_FALSE(cloud.signal_closed(conn.conn));
    EXPECT_TRUE(handle->online->load());
  } else {
    ASSERT_TRUE(cloud.wait_signal_closed(conn.conn));
    EXPECT_EQ(cloud.signal_messages(conn.conn, "heartbeat").size(), 6u);
    EXPECT_TRUE(cloud.wait_signal_frames(conn.conn, "close", 1));
    EXPECT_FALSE(handle->online->load());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentSilence,
                         ::testing::Values(SilenceCase{"ExactlySixtyFive", 5000ms, true},
                                           SilenceCase{"AFractionMore", 4999ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentLifecycle, APingIsAnsweredWithItsPayloadAndOtherFramesChangeNothing) {
  start();
  auto conn = registered_conn();
  ASSERT_TRUE(cloud.signal_send({{"op", "binary"}, {"data", "ignored"}}));
  ASSERT_TRUE(cloud.signal_send({{"op", "pong"}, {"data", "unasked"}}));
  ASSERT_TRUE(cloud.signal_send({{"text", "not json at all"}}));
  ASSERT_TRUE(cloud.signal_send({{"json", {{"type", "no_such_type"}, {"payload", json::object()}}}}));
  // A stray continuation frame is a framing error: dropped, the connection goes on.
  ASSERT_TRUE(cloud.signal_send({{"raw_hex", "800161"}}));
  ASSERT_TRUE(cloud.signal_send({{"op", "ping"}, {"data", "are you there"}}));
  ASSERT_TRUE(cloud.wait_signal_frames(conn.conn, "pong", 1));
  std::string pong;
  for (const auto& f : cloud.signal_frames(conn.conn))
    if (f.value("op", "") == "pong") pong = f.value("data", "");
  EXPECT_EQ(pong, "61726520796f75207468657265");  // "are you there"
  EXPECT_FALSE(cloud.signal_closed(conn.conn));
  EXPECT_TRUE(handle->online->load());
  EXPECT_FALSE(handle->last_error());
}

TEST_F(AgentLifecycle, AHeaderThatCanNeverBeReadEndsTheConnectionAndTheAgentComesBack) {
  start();
  auto conn = registered_conn();
  // A reserved bit: nothing of it can be consumed, so the stream is lost.
  ASSERT_TRUE(cloud.signal_send({{"raw_hex", "c10161"}}));
  ASSERT_TRUE(cloud.wait_signal_closed(conn.conn));
  EXPECT_TRUE(eventually([&] { return !handle->online->load(); }));
  clock.advance(1200ms);
  registered_conn(2);
}

TEST_F(AgentLifecycle, AMessageOverEightMebibytesEndsTheSessionWithItsError) {
  start();
  auto conn = registered_conn();
  ASSERT_TRUE(cloud.signal_send({{"pad_bytes", (8 << 20) + 1}}));
  ASSERT_TRUE(cloud.wait_signal_closed(conn.conn));
  ASSERT_TRUE(eventually([&] { return handle->last_error().has_value(); }));
  EXPECT_EQ(*handle->last_error(), "signal message too large");
  EXPECT_FALSE(handle->online->load());
}

TEST_F(AgentLifecycle, AMessageOfExactlyEightMebibytesIsRead) {
  start();
  auto conn = registered_conn();
  ASSERT_TRUE(cloud.signal_send({{"pad_bytes", 8 << 20}}));  // not JSON: dropped after being read
  ASSERT_TRUE(cloud.signal_send({{"op", "ping"}, {"data", "after"}}));
  ASSERT_TRUE(cloud.wait_signal_frames(conn.conn, "pong", 1, 60s));
  EXPECT_FALSE(handle->last_error());
}

TEST_F(AgentLifecycle, StopWritesACloseAndEndsTheAgent) {
  start();
  auto conn = registered_conn();
  handle->stop_signal->send(false);  // false changes nothing
  ASSERT_TRUE(cloud.signal_send({{"op", "ping"}, {"data", "still"}}));
  ASSERT_TRUE(cloud.wait_signal_frames(conn.conn, "pong", 1));
  handle->stop_signal->send(true);
  ASSERT_TRUE(cloud.wait_signal_frames(conn.conn, "close", 1));
  ASSERT_TRUE(agent_ended());
  EXPECT_FALSE(handle->online->load());
  // No second connection, whatever the clock does.
  clock.advance(60s);
  EXPECT_FALSE(cloud.wait_signal_open(2, 300ms));
}

TEST_F(AgentLifecycle, DroppingTheHandleEndsTheAgent) {
  start();
  registered_conn();
  auto online = handle->online;
  handle.reset();
  EXPECT_TRUE(eventually([&] { return online.use_count() == 1; }));
}

TEST_F(AgentLifecycle, AReconnectValueReconnectsWithoutThePause) {
  start();
  auto first = registered_conn();
  handle->reconnect_signal->send(1);
  ASSERT_TRUE(cloud.wait_signal_frames(first.conn, "close", 1));
  // The clock stands still: the new connection does not wait for the 1.2 s pause.
  auto second = registered_conn(2);
  EXPECT_NE(second.conn, first.conn);
}

TEST_F(AgentLifecycle, ALostConnectionIsRetriedAfterThePause) {
  start();
  auto first = registered_conn();
  ASSERT_TRUE(cloud.signal_drop(first.conn));
  ASSERT_TRUE(eventually([&] { return !handle->online->load(); }));
  clock.advance(1199ms);
  EXPECT_FALSE(cloud.wait_signal_open(2, 300ms));
  clock.advance(1ms);
  registered_conn(2);
}

TEST_F(AgentLifecycle, ACloseFromTheCloudIsAnsweredByReconnectingAfterThePause) {
  start();
  auto first = registered_conn();
  ASSERT_TRUE(cloud.signal_send({{"op", "close"}}));
  ASSERT_TRUE(eventually([&] { return !handle->online->load(); }));
  EXPECT_FALSE(cloud.wait_signal_open(2, 300ms));
  clock.advance(1200ms);
  registered_conn(2);
}

TEST_F(AgentLifecycle, StopDuringThePauseEndsAtOnce) {
  start();
  auto first = registered_conn();
  ASSERT_TRUE(cloud.signal_drop(first.conn));
  ASSERT_TRUE(eventually([&] { return !handle->online->load(); }));
  handle->stop_signal->send(true);
  ASSERT_TRUE(agent_ended());
}

TEST_F(AgentLifecycle, AFailedConnectionKeepsItsErrorUntilRegistered) {
  start(cloud.refused_base_url());
  ASSERT_TRUE(eventually([&] { return handle->last_error().has_value(); }));
  EXPECT_TRUE(handle->last_error()->starts_with("signal connect failed: ")) << *handle->last_error();
  EXPECT_FALSE(handle->online->load());
}

}  // namespace
}  // namespace wevi_test
