// The OAuth redirect bridge through the dispatcher against our host: a listener on the
// target's loopback (this machine's, where the host runs) receives the redirect as one GET
// with the path and query as given and answers; the answer comes back as text; a silent
// listener gives the fixed answer; refusals by the command and by the host say why, and a
// refused tunnel carries nothing to the listener.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/peers.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace wevi_test;
using namespace std::chrono_literals;

// A listener as an application's sign-in would start it: on 127.0.0.1, printing each
// request it read (as a JSON string) and answering with the bytes given in hex, or, with
// no answer, holding the connection open without a word.
struct CallbackListener {
  explicit CallbackListener(std::string answer_hex)
      : peer({"python3", "-u", "-c",
              "import json, socket, sys\n"
              "s = socket.socket()\n"
              "s.bind(('127.0.0.1', 0))\n"
              "s.listen(4)\n"
              "print('listening', s.getsockname()[1])\n"
              "answer = bytes.fromhex(sys.argv[1])\n"
              "held = []\n"
              "while True:\n"
              "  c, _ = s.accept()\n"
              "  data = b''\n"
              "  while b'\\r\\n\\r\\n' not in data:\n"
              "    d = c.recv(65536)\n"
              "    if not d: break\n"
              "    data += d\n"
              "  print('request', json.dumps(data.decode('latin-1')))\n"
              "  if answer:\n"
              "    c.sendall(answer)\n"
              "    c.close()\n"
              "  else:\n"
              "    held.append(c)\n",
              std::move(answer_hex)}) {
    if (auto line = peer.wait_line("listening ")) port = static_cast<std::uint16_t>(std::stoi(*line));
  }
  // The requests it read so far.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(peer.log());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("request ")) out.push_back(nlohmann::json::parse(line.substr(8)).get<std::string>());
    return out;
  }

  Peer peer;
  std::uint16_t port = 0;
};

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string request_for(std::string_view path, std::uint16_t port) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\nUser-Agent: WeviZivara-OAuthBridge/1.0\r\n\r\n",
      path, port);
}

constexpr std::string_view kSentAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 32\r\n\r\nWevi Zivara OAuth callback sent.";

class OAuthBridge : public SessionFixture {
 protected:
  json bridge_args(std::string url) {
    return {{"hostId", host_id_}, {"targetId", desktop_target()}, {"callbackUrl", std::move(url)}};
  }
};

TEST_F(OAuthBridge, TheRedirectReachesTheListenerAndItsAnswerComesBack) {
  // An answer with a byte that is no UTF-8: it comes back as U+FFFD.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsigned \xff!";
  CallbackListener listener(hex(answer));
  ASSERT_NE(listener.port, 0) << listener.peer.describe();
  const std::string port = std::to_string(listener.port);

  EXPECT_EQ(ok("bridge_zivara_oauth_callback", bridge_args("  http://localhost:" + port + "/cb?code=x&state=y \n")),
            std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsigned \xef\xbf\xbd!"));
  // The 127.0.0.1 form without a path: "/" in the request line, the Host still localhost.
  EXPECT_EQ(ok("bridge_zivara_oauth_callback", bridge_args("http://127.0.0.1:+" + port)),
            std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsigned \xef\xbf\xbd!"));
  EXPECT_EQ(listener.requests(), (std::vector<std::string>{request_for("/cb?code=x&state=y", listener.port),
                                                           request_for("/", listener.port)}))
      << listener.peer.describe();
}

TEST_F(OAuthBridge, ASilentListenerGivesTheFixedAnswer) {
  CallbackListener listener("");
  ASSERT_NE(listener.port, 0) << listener.peer.describe();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      ok("bridge_zivara_oauth_callback", bridge_args("http://localhost:" + std::to_string(listener.port) + "/done")),
      kSentAnswer);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms) << "the listener had its 1.2 s";
  EXPECT_EQ(listener.requests(), std::vector<std::string>{request_for("/done", listener.port)});
}

TEST_F(OAuthBridge, RefusalsSayWhy) {
  CallbackListener listener("");
  ASSERT_NE(listener.port, 0) << listener.peer.describe();
  const std::string port = std::to_string(listener.port);
  const std::string prefix = "callback URL must start with http://localhost:<port> or http://127.0.0.1:<port>";
  struct Case {
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {bridge_args("HTTP://localhost:" + port + "/cb"), prefix},
      {bridge_args("https://localhost:" + port + "/cb"), prefix},
      {bridge_args("http://[::1]:" + port + "/cb"), prefix},
      {bridge_args("http://localhost:80/cb"), "privileged loopback port (< 1024) is forbidden"},
      {bridge_args("http://localhost:/cb"), "invalid loopback port in callback URL"},
      {bridge_args("http://localhost:70000/cb"), "invalid loopback port in callback URL"},
      {bridge_args("http://localhost:" + port + "/cb?x=1 HTTP/1.1\r\nX-Injected: 1"),
       "INVALID_ARGUMENT: callback URL must not contain spaces or control characters"},
      {{{"hostId", "nobody"}, {"targetId", "t"}, {"callbackUrl", "http://localhost:" + port}},
       "host 'nobody' is not connected"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of("bridge_zivara_oauth_callback", c.args), c.error) << c.args.dump();
  EXPECT_EQ(listener.requests(), std::vector<std::string>{}) << "nothing reached the listener";
  EXPECT_NE(error_of("bridge_zivara_oauth_callback", {{"hostId", host_id_}, {"targetId", "t"}})
                .find("invalid args `callbackUrl`"),
            std::string::npos);

  const std::uint16_t gone = listener.port;
  listener.peer.stop();
  EXPECT_EQ(error_of("bridge_zivara_oauth_callback", bridge_args("http://localhost:" + std::to_string(gone))),
            fmt::format("tunnel_connect_failed: 远端本机 127.0.0.1:{} 未监听", gone));
  EXPECT_TRUE(client_->is_connected()) << "a refused tunnel leaves the session up";
}

// The host's user switched remote terminals (and with them loopback tunnels) off: the session
// is refused the terminal scope the tunnel needs.
class OAuthBridgeTerminalsOff : public OAuthBridge {
 protected:
  ChildHostOptions host_options() override {
    ChildHostOptions o = SessionFixture::host_options();
    o.settings["allow_zivara_terminal"] = false;
    return o;
  }
};

TEST_F(OAuthBridgeTerminalsOff, TheHostsRefusalIsTheAnswerAndNothingIsSent) {
  CallbackListener listener(hex("HTTP/1.1 204 No Content\r\n\r\n"));
  ASSERT_NE(listener.port, 0) << listener.peer.describe();
  EXPECT_EQ(error_of("bridge_zivara_oauth_callback",
                     bridge_args("http://localhost:" + std::to_string(listener.port) + "/cb")),
            "scope_denied: TERMINAL_DISABLED: 被控端已关闭远程终端访问权限");
  EXPECT_EQ(listener.requests(), std::vector<std::string>{});
}

}  // namespace
