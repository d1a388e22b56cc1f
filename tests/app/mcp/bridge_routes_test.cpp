// The stdio servers' forwarding to a live gateway (the endpoint fixture on a data directory
// of its own; the server's own directory names its port and token and switches the local
// gateway off, so every answer not from the fixture says so): forwarded answers, the
// fixture's 503, the gateway of another token (no gateway), a listener of another user that gets nothing, and a
// gateway that starts while the server runs and is killed later; whose listener a port is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/mcp/port_owner.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/line_program.hpp"
#include "support/peers.hpp"
#include "support/ports.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "zivara/vault_stores/bookmarks.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace vault = wevi_zivara::vault;

const std::string kLocalOff =
    R"({"error":{"code":-32000,"data":{"code":"MCP_GATEWAY_DISABLED","dirty":false,"message":"local MCP gateway is disabled in Wevi Zivara settings","retryable":false},"message":"MCP_GATEWAY_DISABLED: local MCP gateway is disabled in Wevi Zivara settings"},"id":1,"jsonrpc":"2.0"})";

// The same for a message whose id is null.
const std::string kLocalOffNullId = [] {
  std::string line = kLocalOff;
  return line.replace(line.find(R"("id":1)"), 6, R"("id":null)");
}();

std::vector<std::string> output_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class BridgeRoutes : public testing::TestWithParam<std::vector<std::string>> {
 protected:
  void SetUp() override {
    for (const auto* d : {&gateway_dir_, &own_dir_}) {
      fs::create_directories(*d);
      fs::permissions(*d, fs::perms::owner_all);
    }
  }
  // Starts the fixture (on `port` when it is free, 0: any); its port, 0 on failure.
  std::uint16_t start_gateway(std::uint16_t port = 0) {
    wevi_test::ScopedEnv env;
    env.set("WEVI_ZIVARA_DATA_DIR", gateway_dir_.string());
    fixture_ = std::make_unique<wevi_test::Peer>(
        std::vector<std::string>{MCP_ENDPOINT_FIXTURE_PATH, "--port", std::to_string(port)});
    const auto line = fixture_->wait_line("listening on 127.0.0.1:");
    return line ? static_cast<std::uint16_t>(std::stoi(*line)) : 0;
  }
  // The server's command line on its own directory, naming `port` and `token`, with its
  // local gateway off unless `local_on`; the environment names the directory.
  std::vector<std::string> server_argv(wevi_test::ScopedEnv& env, std::uint16_t port, const std::string& token,
                                       bool local_on) {
    wevi_test::write_file(own_dir_ / ".mcp_port", std::to_string(port));
    wevi_test::write_file(own_dir_ / ".mcp_token", token);
    EXPECT_TRUE(vault::persist_mcp_gateway_enabled(own_dir_, local_on));
    env.set("WEVI_ZIVARA_DATA_DIR", own_dir_.string());
    std::vector<std::string> argv{WEVI_REMOTE_PATH};
    argv.insert(argv.end(), GetParam().begin(), GetParam().end());
    return argv;
  }
  wevi_test::ProgramRun serve(std::uint16_t port, const std::string& token, const std::string& input,
                              bool local_on = false) {
    wevi_test::ScopedEnv env;
    return wevi_test::run_program(server_argv(env, port, token, local_on), input);
  }
  std::string gateway_token() const { return wevi_test::read_file(gateway_dir_ / ".mcp_token").value_or(""); }

  wevi_test::TempDir dir_;
  fs::path gateway_dir_ = dir_.path() / "gateway", own_dir_ = dir_.path() / "own";
  std::unique_ptr<wevi_test::Peer> fixture_;
};

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                          "\n";

TEST_P(BridgeRoutes, ForwardedToALiveGateway) {
  const auto port = start_gateway();
  ASSERT_NE(port, 0) << fixture_->describe();
  const auto r =
      serve(port, gateway_token(),
            kPing +
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                "\n" +
                R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wevi_list_devices","arguments":{}}})"
                "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = output_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(json::parse(lines[1]).at("result").at("structuredContent"), json::parse(R"({"devices":[],"ok":true})"));
}

TEST_P(BridgeRoutes, GatewaySwitchedOffAndAnotherDirectorysGateway) {
  ASSERT_TRUE(vault::persist_mcp_gateway_enabled(gateway_dir_, false));
  const auto port = start_gateway();
  ASSERT_NE(port, 0) << fixture_->describe();
  EXPECT_EQ(
      output_lines(serve(port, gateway_token(), kPing).out),
      std::vector<std::string>{
          R"({"error":{"code":-32000,"data":{"code":"MCP_GATEWAY_DISABLED","dirty":false,"message":"MCP gateway is disabled in Wevi Zivara settings","retryable":false},"message":"MCP_GATEWAY_DISABLED: MCP gateway is disabled in Wevi Zivara settings"},"id":1,"jsonrpc":"2.0"})"});
  // Another token (another data directory's gateway): nothing goes there, the local
  // engine answers (its switch is off); a notification gets no line.
  const auto r = serve(port, std::string(64, 'e'),
                       kPing +
                           R"({"jsonrpc":"2.0","method":"x"})"
                           "\n" +
                           R"({"jsonrpc":"2.0","id":null,"method":"ping"})"
                           "\n");
  EXPECT_EQ(output_lines(r.out), (std::vector<std::string>{kLocalOff, kLocalOffNullId}));
}

TEST_P(BridgeRoutes, NoGatewayMeansInProcess) {
  // Nothing listens on the named port: the local engine answers (here: its switch is off).
  const auto port = wevi_test::free_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(output_lines(serve(port, std::string(64, 'e'), kPing).out), std::vector<std::string>{kLocalOff});
}

TEST_P(BridgeRoutes, ListenerOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a listener of another user needs root";
  const fs::path logs = dir_.path() / "logs";
  fs::create_directories(logs);
  ASSERT_EQ(::chown(logs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(dir_.path().c_str(), 0, 0), 0);
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
  const std::string server = R"(
import http.server, sys
class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[1], "a") as log:
            log.write(self.requestline + " " + str(self.headers.get("Authorization")) + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    do_POST = do_GET
    def log_message(self, *args):
        pass
srv = http.server.HTTPServer(("127.0.0.1", 0), Answer)
print("listening on 127.0.0.1:%d" % srv.server_port, flush=True)
srv.serve_forever()
)";
  wevi_test::Peer other({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                         server, (logs / "requests").string()});
  const auto line = other.wait_line("listening on 127.0.0.1:");
  ASSERT_TRUE(line) << other.describe();
  const auto port = static_cast<std::uint16_t>(std::stoi(*line));
  // Our own client reaches it, so it answers.
  const auto answered = wevi_test::run_program(
      {"python3", "-c", "import urllib.request,sys; print(urllib.request.urlopen(sys.argv[1]).status)",
       "http://127.0.0.1:" + *line + "/healthz"},
      "");
  ASSERT_EQ(answered.out, "200\n") << answered.err;
  fs::remove(logs / "requests");
  const auto r = serve(port, std::string(64, 'e'), kPing, true);
  EXPECT_EQ(output_lines(r.out), std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})"})
      << "handled in process";
  EXPECT_FALSE(fs::exists(logs / "requests")) << wevi_test::read_file(logs / "requests").value_or("");
}

TEST_P(BridgeRoutes, GatewayStartedLaterThenKilled) {
  // Our host is bookmarked with its PIN in the gateway's directory only, so only the
  // gateway's engine lists it and can open a session to it.
  wevi_test::ChildHost host(dir_.path(), HOST_FIXTURE_PATH);
  ASSERT_NE(host.start(), 0) << host.describe();
  vault::save_saved_host_bookmarks(gateway_dir_, {host.bookmark()});
  const std::string token(64, 'd');
  wevi_test::write_file(gateway_dir_ / ".mcp_token", token);
  const auto port = wevi_test::free_port();
  ASSERT_NE(port, 0);
  const auto started = std::chrono::steady_clock::now();
  std::optional<wevi_test::LineProgram> server;
  {
    wevi_test::ScopedEnv env;
    server.emplace(server_argv(env, port, token, true));
  }
  ASSERT_TRUE(server->started());
  int id = 0;
  auto ask = [&](const std::string& name, const json& args) {
    server->send(json{
        {"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}}
                     .dump());
    const auto line = server->read_line();
    const json reply = line ? json::parse(*line, nullptr, false) : json();
    EXPECT_TRUE(reply.contains("result")) << line.value_or("no reply");
    return reply.contains("result") ? reply.at("result").at("structuredContent") : json::object();
  };
  auto devices = [&] { return ask("wevi_list_devices", json::object()).value("devices", json::array()).size(); };
  EXPECT_EQ(devices(), 0u) << "in process";
  ASSERT_EQ(start_gateway(port), port) << fixture_->describe();
  // Messages go on in process until one comes 2 s or more after the last probe.
  ASSERT_TRUE(wevi_test::wait_until([&] { return devices() == 1u; })) << fixture_->describe();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // A session opened now lives in the gateway's engine: the next call finds it there.
  EXPECT_EQ(ask("wevi_connect", {{"host_id", host.host_id}}).value("host_id", ""), host.host_id);
  EXPECT_EQ(ask("wevi_capabilities", json::object()).value("host_id", ""), host.host_id);
  EXPECT_TRUE(host.peer().wait_output("controller connected ")) << host.describe();
  // Killed: the next message is refused, probed again and answered in process, no error line.
  ASSERT_EQ(::kill(fixture_->pid(), SIGKILL), 0);
  ASSERT_TRUE(fixture_->wait_exit());
  EXPECT_EQ(devices(), 0u);
  const auto end = server->finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(end.err, "");
}

INSTANTIATE_TEST_SUITE_P(Modes, BridgeRoutes,
                         testing::Values(std::vector<std::string>{"--mcp"}, std::vector<std::string>{"mcp", "stdio"}),
                         [](const auto& info) { return info.param.size() == 1 ? "Bridge" : "CliLoop"; });

}  // namespace

namespace {

TEST(PortOwner, ListenersOfTheTable) {
  const std::string title =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  auto row = [](const std::string& local, const std::string& state, int uid) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
           std::to_string(uid) + "        0 12345 1 0000000000000000 100 0 0 10 0\n";
  };
  struct Case {
    std::string table;
    bool owned, seen;
  };
  // Port 17581 is 0x44AD.
  const std::vector<Case> cases = {
      {title + row("0100007F:44AD", "0A", 1000), true, true},
      {title + row("0100007F:44AD", "0A", 65534), false, true},
      {title + row("0100007F:44AD", "01", 65534), true, false},
      {title + row("0100007F:44AE", "0A", 65534), true, false},
      {title + row("00000000:44AD", "0A", 1000) + row("0100007F:44AD", "0A", 0), false, true},
      {title, true, false},
  };
  for (const auto& c : cases) {
    bool seen = false;
    EXPECT_EQ(wevi_zivara_app_lib::mcp::listeners_owned_by(c.table, 17581, 1000, seen), c.owned) << c.table;
    EXPECT_EQ(seen, c.seen) << c.table;
  }
}

}  // namespace

namespace {

// A TCP socket on `address` (IPv4 or IPv6 text): listening on any port, or, given a
// port, connected to it from any port.
struct LoopbackSocket {
  explicit LoopbackSocket(const char* address, std::uint16_t to = 0) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(to);
      len = sizeof *v4;
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(to);
      len = sizeof *v6;
    }
    fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto* at = reinterpret_cast<sockaddr*>(&ss);
    const bool ready = to != 0 ? ::connect(fd, at, len) == 0 : ::bind(fd, at, len) == 0 && ::listen(fd, 4) == 0;
    if (fd < 0 || !ready || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~LoopbackSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
};

// The listeners of this namespace as the kernel lists them: only a listening socket of
// ours makes a port a gateway, on either address family.
TEST(PortOwner, ListenersOfThisNamespace) {
  using wevi_zivara_app_lib::mcp::loopback_listener_is_ours;
  const LoopbackSocket v4("127.0.0.1"), v6("::1");
  ASSERT_NE(v4.port, 0);
  const LoopbackSocket client("127.0.0.1", v4.port);
  EXPECT_TRUE(loopback_listener_is_ours(v4.port));
  if (v6.port != 0) {
    EXPECT_TRUE(loopback_listener_is_ours(v6.port));
  }
  ASSERT_NE(client.port, 0);
  EXPECT_FALSE(loopback_listener_is_ours(client.port)) << "a connection's port, no listener";
  const auto free = wevi_test::free_port();
  ASSERT_NE(free, 0);
  EXPECT_FALSE(loopback_listener_is_ours(free));
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  wevi_test::Peer other({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                         "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(); "
                         "print('listening on %d' % s.getsockname()[1], flush=True); s.accept()"});
  const auto line = other.wait_line("listening on ");
  ASSERT_TRUE(line) << other.describe();
  EXPECT_FALSE(loopback_listener_is_ours(static_cast<std::uint16_t>(std::stoi(*line))));
}

}  // namespace
