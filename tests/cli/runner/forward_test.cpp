// forward and tunnel through the real executable against our host, carrying bytes to an
// echo server on loopback, in process and through the endpoint fixture; and the
// requests and lines for replies our engine never gives, from a scripted gateway.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <regex>
#include <set>

#include "cli_session.hpp"
#include "support/tcp_echo.hpp"

namespace {

using nlohmann::json;
using wevi_test::accepts_connection;
using wevi_test::CliSession;
using wevi_test::reply;
using wevi_test::tool_calls;

// A socket listening on a loopback port for as long as it lives: that port is taken.
struct HeldPort {
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

struct Forwarded {
  std::uint16_t port = 0;
  std::string tunnel_id;
};

// The forwards a command's output announces for targets on 127.0.0.1, in order.
std::vector<Forwarded> forwards_in(const std::string& out, std::uint16_t target_port) {
  const std::regex line("Forwarding 127\\.0\\.0\\.1:([0-9]+) -> 127\\.0\\.0\\.1:" + std::to_string(target_port) +
                        " \\(tunnel_id=([^)\\n]+)\\)\\n");
  std::vector<Forwarded> got;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    got.push_back({static_cast<std::uint16_t>(std::stoi((*it)[1])), (*it)[2]});
  return got;
}

bool closed(std::uint16_t port) {
  return wevi_test::wait_until([&] { return !accepts_connection(port); });
}

const std::string kActive = "Port forwarding active over E2EE WRP tunnel. Press Ctrl+C to stop.\n";
const std::string kNoTunnels = "No active port-forward tunnels.\n";

using CliForward = wevi_test::ConnectedCli;

// Each stop signal ends the wait with the closing line and every forward closed.
TEST_P(CliForward, CarriesBytesUntilAStopSignalClosesEveryForward) {
  wevi_test::TcpEcho echo;
  ASSERT_NE(echo.port, 0) << echo.peer.describe();
  const std::string target = "127.0.0.1:" + std::to_string(echo.port);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    auto forward = cli_.start({"forward", "-L", "0:" + target, "127.0.0.1:0:" + target});
    ASSERT_TRUE(forward->wait_output(kActive)) << forward->describe();
    const auto opened = forwards_in(forward->log(), echo.port);
    ASSERT_EQ(opened.size(), 2u) << forward->describe();
    for (const auto& f : opened) {
      const auto back = wevi_test::echo_round_trip(f.port, "through " + f.tunnel_id);
      EXPECT_EQ(back, "through " + f.tunnel_id) << forward->describe() << cli_.host().describe();
    }
    if (GetParam()) {
      // The gateway's engine holds them, under the label of this command, in no set order.
      const json listed = json::parse(cli_.run({"tunnel", "list", "--json"}).out).at("tunnels");
      ASSERT_EQ(listed.size(), 2u) << listed.dump();
      std::set<std::string> listed_ids, opened_ids;
      for (const auto& t : listed) {
        listed_ids.insert(t.at("tunnel_id").get<std::string>());
        EXPECT_EQ(t.at("label"), "wevi-cli-forward");
        EXPECT_FALSE(t.contains("expires_at_ms")) << t.dump();
      }
      for (const auto& f : opened) opened_ids.insert(f.tunnel_id);
      EXPECT_EQ(listed_ids, opened_ids);
    }
    ASSERT_EQ(::kill(forward->pid(), signal), 0);
    EXPECT_EQ(forward->wait_exit(), 0) << forward->describe();
    EXPECT_NE(forward->log().find(kActive + "\nClosing 2 port-forward tunnel(s)...\n"), std::string::npos)
        << forward->describe();
    for (const auto& f : opened) EXPECT_TRUE(closed(f.port)) << f.port;
    if (GetParam()) {
      EXPECT_EQ(cli_.run({"tunnel", "list"}).out, kNoTunnels);
    }
  }
}

// An open that fails stops the command: the forwards opened before it are closed again
// and the rest are never tried.
TEST_P(CliForward, FailedOpenClosesTheEarlierForwards) {
  wevi_test::TcpEcho echo;
  ASSERT_NE(echo.port, 0) << echo.peer.describe();
  HeldPort taken;
  ASSERT_NE(taken.port, 0);
  const std::string target = "127.0.0.1:" + std::to_string(echo.port);
  const auto r =
      cli_.run({"forward", "-L", "0:" + target, "-L", std::to_string(taken.port) + ":" + target, "-L", "0:" + target});
  EXPECT_EQ(r.status, 1);
  const auto opened = forwards_in(r.out, echo.port);
  ASSERT_EQ(opened.size(), 1u) << r.out;
  EXPECT_TRUE(std::regex_match(r.err, std::regex("error \\[[A-Z_]+\\]: [^\\n]+\\n"))) << r.err;
  EXPECT_TRUE(closed(opened[0].port));
  if (GetParam()) {
    EXPECT_EQ(cli_.run({"tunnel", "list"}).out, kNoTunnels);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CliForward, testing::Bool(), wevi_test::gateway_or_in_process);

// Connected through the endpoint fixture, which holds the session between commands.
class CliTunnelGateway : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cli_.start_host()) << cli_.host().describe();
    ASSERT_TRUE(cli_.start_endpoint());
    ASSERT_EQ(cli_.run({"connect", cli_.host().host_id}).status, 0);
  }
  CliSession cli_;
  wevi_test::TcpEcho echo_;
};

TEST_F(CliTunnelGateway, OpenedTunnelOutlivesTheCommandUntilClosed) {
  ASSERT_NE(echo_.port, 0) << echo_.peer.describe();
  const std::string target = "127.0.0.1:" + std::to_string(echo_.port);
  const auto first = cli_.run({"tunnel", "open", "-L", "0:" + target, "--label", "kept", "--ttl", "10m"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first.out, m,
                               std::regex("Opened tunnel ([^:]+): 127\\.0\\.0\\.1:([0-9]+) -> " + target + "\\n")))
      << first.out;
  const std::string first_id = m[1];
  const auto first_port = static_cast<std::uint16_t>(std::stoi(m[2]));
  EXPECT_EQ(wevi_test::echo_round_trip(first_port, "after the command"), "after the command") << cli_.host().describe();

  const auto second =
      cli_.run({"tunnel", "open", "--json", "--remote-host", "127.0.0.1", "--remote-port", std::to_string(echo_.port)});
  ASSERT_EQ(second.status, 0) << second.err;
  const json record = json::parse(second.out).at("tunnel");
  const auto second_port = record.at("local_port").get<std::uint16_t>();
  EXPECT_TRUE(accepts_connection(second_port));

  // The first carried its 17 bytes each way (counted once its stream has ended).
  const std::string listed = first_id + ": 127.0.0.1:" + std::to_string(first_port) + " -> " + target +
                             " (active=0, tx=17B, rx=17B)\n" + record.at("tunnel_id").get<std::string>() +
                             ": 127.0.0.1:" + std::to_string(second_port) + " -> " + target +
                             " (active=0, tx=0B, rx=0B)\n";
  wevi_test::ProgramRun list;
  EXPECT_TRUE(wevi_test::wait_until([&] {
    list = cli_.run({"tunnel", "ls"});
    return list.out == listed;
  })) << list.out
      << list.err;

  const auto one = cli_.run({"tunnel", "close", first_id});
  EXPECT_EQ(one.out, "Closed 1 tunnel(s).\n") << one.err;
  EXPECT_TRUE(closed(first_port));
  EXPECT_TRUE(accepts_connection(second_port));
  const auto rest = cli_.run({"tunnel", "close", "--all"});
  EXPECT_EQ(rest.out, "Closed 1 tunnel(s).\n") << rest.err;
  EXPECT_TRUE(closed(second_port));
  EXPECT_EQ(cli_.run({"tunnel", "list"}).out, kNoTunnels);
}

// In process the engine is the command's own: it warns, and the forward ends with it.
TEST(CliTunnelInProcess, OpenWarnsAndTheTunnelEndsWithTheCommand) {
  CliSession cli;
  ASSERT_TRUE(cli.start_host()) << cli.host().describe();
  ASSERT_EQ(cli.run({"connect", cli.host().host_id}).status, 0);
  wevi_test::TcpEcho echo;
  ASSERT_NE(echo.port, 0) << echo.peer.describe();
  const std::string warning =
      "warning: Wevi Zivara GUI is not running; background tunnels only outlive this command when GUI daemon is "
      "running (use 'wevi-remote remote forward -L ...' for foreground forwarding).\n";
  const auto human = cli.run({"tunnel", "open", "-L", "0:127.0.0.1:" + std::to_string(echo.port)});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.err, warning);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(human.out, m,
                               std::regex("Opened tunnel [^:]+: 127\\.0\\.0\\.1:([0-9]+) -> 127\\.0\\.0\\.1:" +
                                          std::to_string(echo.port) + "\\n")))
      << human.out;
  EXPECT_TRUE(closed(static_cast<std::uint16_t>(std::stoi(m[1]))));

  // The warning stays off standard output, which carries the JSON alone.
  const auto as_json = cli.run({"tunnel", "open", "--json", "-L", "0:127.0.0.1:" + std::to_string(echo.port)});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(as_json.err, warning);
  EXPECT_TRUE(closed(json::parse(as_json.out).at("tunnel").at("local_port").get<std::uint16_t>()));

  EXPECT_EQ(cli.run({"tunnel", "list"}).out, kNoTunnels);
  EXPECT_EQ(cli.run({"tunnel", "close", "--all"}).out, "Closed 0 tunnel(s).\n");
}

// The arguments of each tunnel call, from the command line and the replies before it.
TEST(CliTunnelRequests, ArgumentsOfEachCall) {
  const json background = reply({{"mode", "background"}});
  const struct {
    std::vector<std::string> words;
    std::vector<json> calls;  // in order
  } cases[] = {
      {{"tunnel", "open", "-L", "8080:db:5432", "--ttl", "1500ms"},
       {{{"name", "wevi_capabilities"}, {"arguments", json::object()}},
        {{"name", "wevi_tunnel_open"},
         {"arguments",
          {{"bind_ip", "127.0.0.1"},
           {"local_port", 8080},
           {"zivara_host", "db"},
           {"zivara_port", 5432},
           {"ttl_secs", 1}}}}}},
      {{"tunnel", "open", "-L", "[::1]:0:db:22", "--ttl", "999ms", "--label", "x", "--host", " h "},
       {{{"name", "wevi_capabilities"}, {"arguments", {{"host_id", "h"}}}},
        {{"name", "wevi_tunnel_open"},
         {"arguments",
          {{"bind_ip", "::1"},
           {"local_port", 0},
           {"zivara_host", "db"},
           {"zivara_port", 22},
           {"ttl_secs", 0},
           {"label", "x"},
           {"host_id", "h"}}}}}},
      {{"tunnel", "list"}, {{{"name", "wevi_tunnel_list"}, {"arguments", json::object()}}}},
      {{"tunnel", "list", "--host", "h"}, {{{"name", "wevi_tunnel_list"}, {"arguments", {{"host_id", "h"}}}}}},
      {{"tunnel", "close", "--all"},
       {{{"name", "wevi_capabilities"}, {"arguments", json::object()}},
        {{"name", "wevi_tunnel_close"}, {"arguments", {{"all", true}}}}}},
      {{"tunnel", "close", "t-1"},
       {{{"name", "wevi_capabilities"}, {"arguments", json::object()}},
        {{"name", "wevi_tunnel_close"}, {"arguments", {{"all", false}, {"tunnel_id", "t-1"}}}}}},
      {{"tunnel", "close", "t-1", "--all", "--host", "h"},
       {{{"name", "wevi_capabilities"}, {"arguments", {{"host_id", "h"}}}},
        {{"name", "wevi_tunnel_close"}, {"arguments", {{"all", true}, {"tunnel_id", "t-1"}, {"host_id", "h"}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    CliSession cli;
    ASSERT_TRUE(cli.start_scripted(background));
    const auto r = cli.run(c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tool_calls(cli), c.calls);
  }
}

// What the human lines make of records our engine never gives, and the JSON left as it came.
TEST(CliTunnelRequests, LinesForEveryRecordShape) {
  const json odd{{"tunnel_id", "t\x1b[2J"}, {"local_addr", "[::1]:4000"}, {"local_port", 4000},
                 {"zivara_host", "db\n"},   {"zivara_port", 5432},        {"bind_ip", "127.0.0.9"}};
  const json bare{{"bind_ip", "127.0.0.2"}, {"local_port", -1}, {"zivara_port", "22"}, {"bytes_tx", 7}};
  const json counted{{"tunnel_id", "c"}, {"local_addr", "127.0.0.3:81"}, {"local_port", 81}, {"zivara_host", "h"},
                     {"zivara_port", 2}, {"active_streams", 1},          {"bytes_tx", 10},   {"bytes_rx", 20}};
  const json refused{{"isError", true},
                     {"structuredContent", {{"error", {{"code", "HOST_NOT_CONNECTED"}, {"message", "m"}}}}}};
  const wevi_test::ScriptedCase cases[] = {
      {{"tunnel", "open", "-L", "1:db:2"},
       reply({{"mode", "operate"}, {"tunnel", odd}}),
       0,
       "Opened tunnel t\xEF\xBF\xBD[2J: [::1]:4000 -> db\xEF\xBF\xBD:5432\n",
       ""},
      {{"tunnel", "open", "-L", "1:db:2"}, reply({{"mode", "operate"}}), 0, "Opened tunnel : 127.0.0.1:0 -> :0\n", ""},
      {{"tunnel", "open", "--json", "-L", "1:db:2"},
       reply({{"mode", "operate"}, {"tunnel", odd}}),
       0,
       "{\n  \"mode\": \"operate\",\n  \"tunnel\": {\n    \"bind_ip\": \"127.0.0.9\",\n    \"local_addr\": "
       "\"[::1]:4000\",\n"
       "    \"local_port\": 4000,\n    \"tunnel_id\": \"t\\u001b[2J\",\n    \"zivara_host\": \"db\\n\",\n"
       "    \"zivara_port\": 5432\n  }\n}\n",
       ""},
      {{"tunnel", "list"},
       reply({{"tunnels", {odd, bare, counted, 3}}}),
       0,
       "t\xEF\xBF\xBD[2J: [::1]:4000 -> db\xEF\xBF\xBD:5432 (active=0, tx=0B, rx=0B)\n"
       "-: 127.0.0.2:0 -> :0 (active=0, tx=7B, rx=0B)\n"
       "c: 127.0.0.3:81 -> h:2 (active=1, tx=10B, rx=20B)\n"
       "-: 127.0.0.1:0 -> :0 (active=0, tx=0B, rx=0B)\n",
       ""},
      {{"tunnel", "list"}, reply({{"tunnels", json::array()}}), 0, kNoTunnels, ""},
      {{"tunnel", "list"}, reply({{"ok", true}}), 0, "", ""},
      {{"tunnel", "list"}, json::object(), 0, "", ""},
      {{"tunnel", "list", "--json"}, json::object(), 0, "null\n", ""},
      {{"tunnel", "close", "--all"}, reply({{"mode", "background"}}), 0, "Closed 0 tunnel(s).\n", ""},
      {{"tunnel", "close", "--all"},
       reply({{"mode", "background"}, {"closed_count", 3}}),
       0,
       "Closed 3 tunnel(s).\n",
       ""},
      {{"tunnel", "list"}, refused, 1, "", "error [HOST_NOT_CONNECTED]: m\n"},
      // The refused mode change ends them before any tunnel call.
      {{"forward", "-L", "1:db:2"}, refused, 1, "", "error: HOST_NOT_CONNECTED: m\n"},
      {{"tunnel", "close", "--all"}, refused, 1, "", "error: HOST_NOT_CONNECTED: m\n"},
  };
  wevi_test::expect_scripted_cases(cases);
}

const json kOpenedOne = reply({{"tunnel",
                                {{"tunnel_id", "one"},
                                 {"local_port", 8080},
                                 {"zivara_host", "db"},
                                 {"zivara_port", 5432},
                                 {"local_addr", "127.0.0.1:8080"}}}});

// A tool error on the second open: the first is closed, the third never sent.
TEST(CliForwardRequests, ToolErrorOnTheSecondOpenClosesTheFirst) {
  CliSession cli;
  const json refused{{"isError", true}, {"structuredContent", {{"error", {{"code", "LIMIT"}, {"message", "busy"}}}}}};
  ASSERT_TRUE(cli.start_scripted_sequence(
      {reply({{"mode", "operate"}, {"host_id", "h1"}}), kOpenedOne, refused, reply({{"closed_count", 1}})}));
  const auto r = cli.run({"forward", "-L", "8080:db:5432", "-L", "8081:db:5433", "-L", "8082:db:5434"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Forwarding 127.0.0.1:8080 -> db:5432 (tunnel_id=one)\n");
  EXPECT_EQ(r.err, "error [LIMIT]: busy\n");
  const auto open = [](int local, int remote) {
    return json{{"name", "wevi_tunnel_open"},
                {"arguments",
                 {{"bind_ip", "127.0.0.1"},
                  {"local_port", local},
                  {"zivara_host", "db"},
                  {"zivara_port", remote},
                  {"label", "wevi-cli-forward"},
                  {"host_id", "h1"}}}};
  };
  EXPECT_EQ(
      tool_calls(cli),
      (std::vector<json>{{{"name", "wevi_capabilities"}, {"arguments", json::object()}},
                         open(8080, 5432),
                         open(8081, 5433),
                         {{"name", "wevi_tunnel_close"}, {"arguments", {{"tunnel_id", "one"}, {"host_id", "h1"}}}}}));
}

// A close that gets no answer is given up after a while; the next is still sent, and a
// record without an id is closed by its empty id.
TEST(CliForwardRequests, UnansweredCloseDoesNotHoldTheCommand) {
  CliSession cli;
  ASSERT_TRUE(cli.start_scripted_sequence(
      {reply({{"mode", "background"}}), kOpenedOne, json::object(), json::object(), reply({{"closed_count", 1}})},
      {3}));
  auto forward = cli.start({"forward", "-L", "8080:db:5432", "8081:db:5433"});
  ASSERT_TRUE(forward->wait_output(kActive)) << forward->describe();
  EXPECT_NE(forward->log().find("Forwarding 127.0.0.1:0 -> :0 (tunnel_id=)\n"), std::string::npos)
      << forward->describe();
  ASSERT_EQ(::kill(forward->pid(), SIGINT), 0);
  EXPECT_EQ(forward->wait_exit(), 0) << forward->describe();
  const auto calls = tool_calls(cli);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3], (json{{"name", "wevi_tunnel_close"}, {"arguments", {{"tunnel_id", "one"}}}}));
  EXPECT_EQ(calls[4], (json{{"name", "wevi_tunnel_close"}, {"arguments", {{"tunnel_id", ""}}}}));
}

}  // namespace
