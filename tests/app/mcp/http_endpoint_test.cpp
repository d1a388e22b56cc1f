// The loopback endpoint in the endpoint fixture (our engine over the command line's host)
// as a black box: raw sockets for the wire edge cases, the listener's port choice, and the
// MCP SDK's Streamable HTTP client with our host as a child process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <nlohmann/json.hpp>

#include "app/mcp/http_endpoint.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/other_user.hpp"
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
using namespace std::chrono_literals;

// A connected loopback socket, or -1.
int dial_loopback(std::uint16_t port) {
  // SOCK_CLOEXEC keeps child processes from inheriting the socket; an inherited copy would hold
  // the connection open after the close here.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds a wait for a silent peer: recv then returns -1 and the reading loop ends, so a hang
  // becomes a failed comparison.
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes (or 60 s pass).
std::string read_to_end(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close (0) and an error or timeout (-1) end the loop alike, and what came before is kept. A
    // connection closed without a byte therefore gives an empty string.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs the endpoint as a separate process and speaks HTTP to it over plain sockets, one connection
// per request. Construction doesn't throw when the listening line is missing: `port` stays 0, so a
// test must check it before using the object.
class Endpoint {
 public:
  // Starts the fixture on `data` (created private when missing) with a preferred port.
  explicit Endpoint(const fs::path& data, std::uint16_t preferred = 0) : data_(data) {
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all);
    // Set before the Peer below is made, because a child takes its environment when it starts. The
    // change is local to this constructor.
    wevi_test::ScopedEnv env;
    env.set("WEVI_ZIVARA_DATA_DIR", data_.string());
    peer_ = std::make_unique<wevi_test::Peer>(
        std::vector<std::string>{MCP_ENDPOINT_FIXTURE_PATH, "--port", std::to_string(preferred)});
    // What comes back starts with the port digits, since stoi is applied to it directly. Waiting
    // for this line also comes before the token is read, which may be a file the process has only
    // just written.
    if (const auto line = peer_->wait_line("listening on 127.0.0.1:"))
      port = static_cast<std::uint16_t>(std::stoi(*line));
    token = wevi_test::read_file(data_ / ".mcp_token").value_or("");
  }
  std::string describe() const { return peer_->describe(); }
  // The port belongs to the value: a Host header with a bare "localhost" is answered 403.
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // One request on a fresh connection; the whole answer.
  std::string raw(const std::string& request) const {
    // Relies on the endpoint closing after its answer, as reading goes on until the peer closes.
    // The request is sent as given, so malformed ones can be tested.
    const int fd = dial_loopback(port);
    // A text of its own keeps a failed connect apart from an empty answer, which means that the
    // connection was accepted and then closed without a byte.
    if (fd < 0) return "connect failed";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out = read_to_end(fd);
    ::close(fd);
    return out;
  }
  // `extra` holds whole header lines, each ending in CRLF; without that ending it would run into
  // the Content-Length line.
  std::string post(const std::string& body, const std::string& extra = "") const {
    return raw("POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token +
               "\r\nContent-Type: application/json\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
  }

  std::uint16_t port = 0;
  std::string token;

 private:
  fs::path data_;
  std::unique_ptr<wevi_test::Peer> peer_;
};

// With no CRLF in it the whole string is returned, since find gives npos; "connect failed" thus
// shows up unchanged in a failed check.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}
// The name is matched with its exact case and must follow a CRLF, so the tail of a longer header
// name does not match. A hit past the blank line lies in the body and counts as absent. The 4
// added to the name's length covers the CRLF before it and the ": " after it.
std::optional<std::string> header_of(const std::string& response, const std::string& name) {
  const auto at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > response.find("\r\n\r\n")) return std::nullopt;
  const auto start = at + name.size() + 4;
  return response.substr(start, response.find("\r\n", start) - start);
}

// The directory is declared before the endpoint because the endpoint is built from its path.
// Destruction runs the other way, so the endpoint goes first and its directory after it.
class McpEndpoint : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(endpoint_.port, 0) << endpoint_.describe(); }
  wevi_test::TempDir dir_;
  Endpoint endpoint_{dir_.path() / "data"};
};

TEST_F(McpEndpoint, WireEdgeCases) {
  const std::string h = "Host: " + endpoint_.host() + "\r\n";
  const std::string auth = "Authorization: Bearer " + endpoint_.token + "\r\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string name, request, status, body;
  };
  // The table also fixes the order of the checks. A bad Host or length is refused without a token
  // being sent, while an unknown path gives 401 without a token and 404 with one. A case that
  // moves from one status to another points to a changed order.
  const std::vector<Case> cases = {
      {"health without token", "GET /healthz HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 200 OK",
       R"({"ok":true,"service":"wevi-remote-mcp","version":"0.1.8"})"},
      {"plain localhost", "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 403 Forbidden",
       R"({"error":"FORBIDDEN_ORIGIN_OR_HOST"})"},
      {"another name", "GET /healthz HTTP/1.1\r\nHost: evil.example:" + std::to_string(endpoint_.port) + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", R"({"error":"FORBIDDEN_ORIGIN_OR_HOST"})"},
      {"two Host headers", "GET /healthz HTTP/1.1\r\n" + h + h + "\r\n", "HTTP/1.1 403 Forbidden",
       R"({"error":"FORBIDDEN_ORIGIN_OR_HOST"})"},
      {"a browser's Origin",
       "POST /mcp HTTP/1.1\r\n" + h + auth +
           "Origin: https://example.com\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping,
       "HTTP/1.1 403 Forbidden", R"({"error":"FORBIDDEN_ORIGIN_OR_HOST"})"},
      {"the shell's Origin",
       "POST /mcp HTTP/1.1\r\n" + h + auth +
           "Origin: wevi://localhost\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping,
       "HTTP/1.1 200 OK", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"a look-alike Origin",
       "POST /mcp HTTP/1.1\r\n" + h + auth +
           "Origin: http://evil.localhost\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping,
       "HTTP/1.1 403 Forbidden", R"({"error":"FORBIDDEN_ORIGIN_OR_HOST"})"},
      {"OPTIONS elsewhere, no token", "OPTIONS /x HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 401 Unauthorized",
       R"({"error":"UNAUTHORIZED"})"},
      {"OPTIONS elsewhere", "OPTIONS /x HTTP/1.1\r\n" + h + auth + "\r\n", "HTTP/1.1 404 Not Found",
       R"({"error":"NOT_FOUND"})"},
      {"POST to /healthz", "POST /healthz HTTP/1.1\r\n" + h + auth + "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 404 Not Found", R"({"error":"NOT_FOUND"})"},
      {"BEARER in capitals", "POST /mcp HTTP/1.1\r\n" + h + "Authorization: BEARER " + endpoint_.token + "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized", R"({"error":"UNAUTHORIZED"})"},
      {"a wrong token", "POST /mcp HTTP/1.1\r\n" + h + "Authorization: Bearer " + std::string(64, '0') + "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized", R"({"error":"UNAUTHORIZED"})"},
      {"GET /mcp", "GET /mcp HTTP/1.1\r\n" + h + auth + "\r\n", "HTTP/1.1 405 Method Not Allowed",
       R"({"error":"METHOD_NOT_ALLOWED"})"},
      {"Content-Length -1", "POST /mcp HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       R"({"error":"INVALID_CONTENT_LENGTH"})"},
      {"65 header lines",
       [&] {
         // The Host line and the 64 lines added here make 65.
         std::string r = "GET /healthz HTTP/1.1\r\n" + h;
         for (int i = 0; i < 64; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       "HTTP/1.1 400 Bad Request", R"({"error":"HEADERS_TOO_LARGE"})"},
      {"a header line of 17,000 bytes", "GET /healthz HTTP/1.1\r\nX: " + std::string(17'000, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", R"({"error":"MALFORMED_HTTP_REQUEST"})"},
      {"chunk size zz", "POST /mcp HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request", R"({"error":"MALFORMED_HTTP_REQUEST"})"},
      {"chunked with an extension and trailers",
       "POST /mcp HTTP/1.1\r\n" + h + auth + "Transfer-Encoding: chunked\r\n\r\n" +
           [&] {
             // Chunk sizes are hexadecimal: the ping is 40 bytes long, so "28" is sent. Writing
             // the decimal 40 would announce 64 bytes.
             std::ostringstream hex;
             hex << std::hex << ping.size();
             return hex.str();
           }() +
           ";x=y\r\n" + ping + "\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "HTTP/1.1 200 OK", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = endpoint_.raw(c.request);
    EXPECT_EQ(status_line(answer), c.status) << answer;
    EXPECT_EQ(body_of(answer), c.body);
    // These hold for refusals and successes alike: the connection closes after one answer, and the
    // declared length is that of the body. No case sends a session id or initializes, so none may
    // come back.
    EXPECT_EQ(header_of(answer, "Connection"), "close");
    EXPECT_EQ(header_of(answer, "Content-Length"), std::to_string(body_of(answer).size()));
    EXPECT_EQ(header_of(answer, "Mcp-Session-Id"), std::nullopt);
  }
}

TEST_F(McpEndpoint, FixedAnswersAndSessions) {
  const std::string h = "Host: " + endpoint_.host() + "\r\n";
  const std::string options = endpoint_.raw("OPTIONS /mcp HTTP/1.1\r\n" + h + "\r\n");
  // Compared byte for byte, so header order and spelling count as well. The request carries no
  // token: OPTIONS on /mcp is answered without one, unlike OPTIONS on other paths.
  EXPECT_EQ(options,
            "HTTP/1.1 204 No Content\r\nAllow: POST, OPTIONS\r\nAccess-Control-Allow-Headers: Authorization, "
            "Content-Type, Mcp-Session-Id\r\nAccess-Control-Expose-Headers: Mcp-Session-Id\r\nContent-Length: "
            "0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(options.size(), 209u);
  EXPECT_EQ(endpoint_.raw("GET /mcp HTTP/1.1\r\n" + h + "Authorization: Bearer " + endpoint_.token + "\r\n\r\n"),
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST, OPTIONS\r\nContent-Type: application/json\r\n"
            "Content-Length: 30\r\nConnection: close\r\n\r\n{\"error\":\"METHOD_NOT_ALLOWED\"}");
  // A message without an id is a notification, which gets no JSON-RPC reply: 202 and an empty
  // body.
  EXPECT_EQ(endpoint_.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
            "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string init = endpoint_.post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(status_line(init), "HTTP/1.1 200 OK");
  const auto sid = header_of(init, "Mcp-Session-Id");
  ASSERT_TRUE(sid) << init;
  // The prefix is 8 characters, followed by 32 lowercase hex digits, 40 in all.
  EXPECT_TRUE(sid->starts_with("wrp-mcp-") && sid->size() == 40 &&
              sid->substr(8).find_first_not_of("0123456789abcdef") == std::string::npos)
      << *sid;
  // The request's params name no protocol version, so this is the one offered by default.
  EXPECT_EQ(json::parse(body_of(init)).at("result").at("protocolVersion"), "2025-03-26");
  // A client's id is echoed as it is kept.
  const std::string pinged =
      endpoint_.post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", "Mcp-Session-Id: abc!def\r\n");
  // The "!" is dropped from the id and the request is still served, so a client can get back an id
  // that differs from the one it sent.
  EXPECT_EQ(header_of(pinged, "Mcp-Session-Id"), "abcdef");
  EXPECT_EQ(body_of(pinged), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  // Too deep, not JSON: structured errors as tool results, with the session id.
  const std::string deep = endpoint_.post(std::string(33, '[') + std::string(33, ']'), "Mcp-Session-Id: s-1\r\n");
  EXPECT_EQ(status_line(deep), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(header_of(deep, "Mcp-Session-Id"), "s-1");
  // 33 nested arrays are valid JSON, so the depth alone causes this refusal.
  EXPECT_EQ(json::parse(body_of(deep)).at("structuredContent").at("error").at("code"), "INVALID_ARGUMENT");
  // The outer object and params are two levels and the arrays add 30, which makes 32, one fewer
  // than the refused body above.
  EXPECT_EQ(body_of(endpoint_.post(R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"a":)" + std::string(30, '[') +
                                   std::string(30, ']') + "}}")),
            R"({"id":3,"jsonrpc":"2.0","result":{}})")
      << "32 levels pass the endpoint's check";
  // Cut off in the middle of an object, so it cannot be parsed; the code differs from the one for
  // JSON nested too deeply.
  const std::string broken = endpoint_.post(R"({"jsonrpc":)");
  EXPECT_EQ(status_line(broken), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(json::parse(body_of(broken)).at("structuredContent").at("error").at("code"), "SESSION_LOST");
  EXPECT_EQ(json::parse(body_of(broken)).at("isError"), true);
}

TEST_F(McpEndpoint, BodySizeLimits) {
  // 524,289 declared: 413 before any body byte is sent.
  const int fd = dial_loopback(endpoint_.port);
  ASSERT_GE(fd, 0);
  // 524,289 is 512 * 1024 + 1, one byte over the limit. The test sends nothing after the head, so
  // an endpoint that waited for the body would not give this answer.
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: " + endpoint_.host() + "\r\nAuthorization: Bearer " +
                           endpoint_.token + "\r\nMcp-Session-Id: big\r\nContent-Length: 524289\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string answer = read_to_end(fd);
  ::close(fd);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(header_of(answer, "Mcp-Session-Id"), "big");
  EXPECT_EQ(json::parse(body_of(answer)).at("structuredContent").at("error"),
            json::parse(
                R"({"code":"MESSAGE_TOO_LARGE","dirty":false,"message":"request body > 512 KiB","retryable":false})"));
  // Exactly 524,288 bytes are read and handled.
  std::string ping = R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"p":""}})";
  // The text ends in a quote and two braces, so size() - 3 is the place between the two quotes of
  // "p". The ping has 58 bytes, so 524,230 are added to reach 524,288. Both sizes are taken before
  // the insert changes the string.
  ping.insert(ping.size() - 3, std::string(524'288 - ping.size(), 'x'));
  EXPECT_EQ(body_of(endpoint_.post(ping)), R"({"id":9,"jsonrpc":"2.0","result":{}})");
}

TEST_F(McpEndpoint, SixtyFifthConnectionIsClosedAtOnce) {
  std::vector<int> held;
  for (std::size_t i = 0; i < 64; ++i) {
    // Kept open and silent, so that each one goes on occupying a place.
    held.push_back(dial_loopback(endpoint_.port));
    ASSERT_GE(held.back(), 0);
  }
  // The endpoint has taken all 64 once a health check on one of them is answered... so
  // send nothing on them and wait for the 65th to be closed without an answer.
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: " + endpoint_.host() + "\r\n\r\n";
  // Repeated because a connect can succeed before the endpoint has taken the connection in; until
  // all 64 are counted, a health check may still be answered.
  EXPECT_TRUE(wevi_test::wait_until([&] { return endpoint_.raw(health).empty(); }))
      << "a 65th connection is closed without a byte";
  ::close(held.back());
  // Removed from the list so the last loop doesn't close the same number twice; by then the number
  // could belong to another socket.
  held.pop_back();
  EXPECT_TRUE(wevi_test::wait_until([&] { return status_line(endpoint_.raw(health)) == "HTTP/1.1 200 OK"; }))
      << "served again once one closed";
  for (const int fd : held) ::close(fd);
}

TEST_F(McpEndpoint, AnotherUsersIdleConnectionsLeaveRoomForOurs) {
  if (!wevi_test::can_run_as_other_user()) GTEST_SKIP() << "switching to another user needs root";
  // Another local user holds all 64 connections of the endpoint, silent, and opens each
  // one the endpoint closes again at once.
  wevi_test::Peer holder(wevi_test::as_other_user(AS_USER_PATH, wevi_test::idle_holder_argv(endpoint_.port, 64)));
  // The requests may start only after this line; sent earlier, they could be served while places
  // were still free and would prove nothing.
  ASSERT_TRUE(holder.wait_line("holding ")) << holder.describe();
  // Our user's client is served all the while: every one of 20 requests is answered.
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  int served = 0;
  std::string last;
  // The deadline is checked between requests. Running out of time leaves `served` below 20, so
  // slow service fails the test too.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < 20 && std::chrono::steady_clock::now() < deadline; ++i)
    if (body_of(last = endpoint_.post(ping)) == R"({"id":7,"jsonrpc":"2.0","result":{}})") ++served;
  EXPECT_EQ(served, 20) << "the last answer: " << last;
  // Had the holder ended early, its connections would be gone and the 20 answers would say nothing
  // about a full endpoint.
  EXPECT_TRUE(holder.running()) << holder.describe();
}

TEST_F(McpEndpoint, AnotherUsersUnfinishedRequestEndsSooner) {
  if (!wevi_test::can_run_as_other_user()) GTEST_SKIP() << "switching to another user needs root";
  // Another user cannot read the token: 5 s for a request of theirs, not the 15 s ours get.
  wevi_test::Peer exchange(
      wevi_test::as_other_user(AS_USER_PATH, wevi_test::timed_exchange_argv(endpoint_.port, "POST /mcp HTTP/1.1\r\n")));
  const auto line = exchange.wait_line("closed after ");
  ASSERT_TRUE(line) << exchange.describe();
  // The line goes on after the number, and stoi stops at the first character that is not a digit.
  // The answer that was received is looked for in the same line below.
  const int ms = std::stoi(*line);
  // The lower bound leaves half a second under 5 s for timing differences. The upper one stays
  // well under 15 s, so the longer limit of our own user cannot pass.
  EXPECT_GE(ms, 4'500) << *line;
  EXPECT_LT(ms, 12'000) << *line;
  EXPECT_NE(line->find("HTTP/1.1 408 Request Timeout"), std::string::npos) << *line;
}

TEST_F(McpEndpoint, PeerThatClosesCancelsTheCall) {
  // A call that waits the longest it may for a host; the same idempotency key tells whether it still
  // runs (BUSY) or was abandoned mid-run (IDEM_INDETERMINATE_DIRTY).
  const std::string waiting = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wevi_capabilities",)"
                              R"("arguments":{"wait_for":"connected","timeout_ms":15000,"idem_key":"cancel-1"}}})";
  auto code_of = [](const std::string& answer) {
    // Parsing without exceptions turns an empty or broken answer into a discarded value, which is
    // not an object and gives "". The polling below can thus meet such an answer without throwing.
    const json body = json::parse(body_of(answer), nullptr, false);
    return body.is_object() ? body.at("result").at("structuredContent").at("error").value("code", "") : "";
  };
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: " + endpoint_.host() + "\r\nAuthorization: Bearer " +
                              endpoint_.token + "\r\nContent-Length: " + std::to_string(waiting.size()) + "\r\n\r\n" +
                              waiting;
  // The same call on two connections: one runs, the other is answered BUSY at once.
  std::array<pollfd, 2> both{};
  // Both requests carry the same idempotency key. Which of the two gets to run is open, so the
  // test finds out from the answers.
  for (auto& p : both) {
    p.fd = dial_loopback(endpoint_.port);
    ASSERT_GE(p.fd, 0);
    p.events = POLLIN;
    ASSERT_EQ(::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  // poll returns as soon as one socket is readable, and its result is the number of ready sockets.
  // A result of 2 would mean that neither call was left waiting.
  ASSERT_EQ(::poll(both.data(), both.size(), 60'000), 1) << "exactly one is answered";
  const int busy = (both[0].revents & POLLIN) ? both[0].fd : both[1].fd;
  const int running = busy == both[0].fd ? both[1].fd : both[0].fd;
  EXPECT_EQ(code_of(read_to_end(busy)), "BUSY");
  ::close(busy);
  ::close(running);
  // The running call lost its peer with the close just above; from here on the same key is asked
  // about on new connections. The 30 s allowed for it are twice the call's own timeout.
  std::string last;
  EXPECT_TRUE(wevi_test::wait_until([&] { return (last = code_of(endpoint_.post(waiting))) != "BUSY"; }, 30s));
  // Checks the very answer that ended the wait. Another request could give a different one.
  EXPECT_EQ(last, "IDEM_INDETERMINATE_DIRTY");
}

TEST_F(McpEndpoint, SilentClientGets408Once) {
  const int fd = dial_loopback(endpoint_.port);
  ASSERT_GE(fd, 0);
  // The request line without the blank line that ends the headers, so the endpoint keeps waiting
  // for more.
  const std::string part = "POST /mcp HTTP/1.1\r\n";
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = read_to_end(fd);
  ::close(fd);
  // The clock here starts after the send, so the endpoint's own may be slightly ahead; 14 s leaves
  // a second of room below its 15 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 14s);
  // Everything up to the close is compared, so a second answer on the same connection would fail
  // here.
  EXPECT_EQ(answer,
            "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\nContent-Length: "
            "32\r\nConnection: close\r\n\r\n{\"error\":\"REQUEST_READ_TIMEOUT\"}");
}

TEST(McpEndpointStart, GatewaySwitchedOffAnswers503) {
  wevi_test::TempDir dir;
  fs::create_directories(dir.path() / "data");
  // Stored before the process starts, so the setting is already there at its first read.
  ASSERT_TRUE(vault::persist_mcp_gateway_enabled(dir.path() / "data", false));
  const Endpoint endpoint(dir.path() / "data");
  ASSERT_NE(endpoint.port, 0) << endpoint.describe();
  const std::string answer = endpoint.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body_of(answer), R"({"error":"MCP_GATEWAY_DISABLED"})");
  // The health check is still answered while the gateway is off, so it tells that the process is
  // alive, not that calls are accepted.
  EXPECT_EQ(status_line(endpoint.raw("GET /healthz HTTP/1.1\r\nHost: " + endpoint.host() + "\r\n\r\n")),
            "HTTP/1.1 200 OK");
}

// The application's 17581 falls back past the host's 17582: a second window on the
// computer must not take the port controllers dial.
TEST(McpEndpointStart, FallbackLeavesTheHostPortFree) {
  using Ports = std::vector<std::uint16_t>;
  // The closing 0 lets the system pick a free port. After 17581 its neighbour 17582 is left out,
  // and 65535 has no neighbour: it is tried again, since adding one would wrap a 16-bit number to
  // 0.
  const std::vector<std::pair<std::uint16_t, Ports>> cases{
      {17581, {17581, 0}},
      {17580, {17580, 17581, 0}},
      {40000, {40000, 40001, 0}},
      {65535, {65535, 65535, 0}},
  };
  for (const auto& [preferred, tried] : cases)
    EXPECT_EQ(wevi_zivara_app_lib::mcp::mcp_listen_ports(preferred), tried) << preferred;
}

TEST(McpEndpointStart, PortFallbackAndFiles) {
  // Two free neighbouring ports, both taken here. The second is reserved as well: the
  // test frees it for the endpoint, and another test program's free_port could take it.
  int first = -1, second = -1;
  std::uint16_t preferred = 0;
  // Goes on until both neighbours are held, which `second` being set stands for. Another program
  // can take a port between the search and the bind, hence the repeated attempts.
  for (int attempt = 0; attempt < 50 && second < 0; ++attempt) {
    preferred = wevi_test::free_port();
    // 65535 is tested first, so the sum is not narrowed to port 0. A neighbour that cannot be
    // reserved moves on to the next candidate.
    if (preferred == 65535 || wevi_test::reserve_port_number(static_cast<std::uint16_t>(preferred + 1)) < 0) continue;
    // A failed attempt closes just its second socket, so the first one is still open here and
    // would leak when overwritten.
    if (first >= 0) ::close(first);
    // Not inherited by the fixtures started below.
    first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto take = [](int fd, std::uint16_t port) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    };
    if (!take(first, preferred) || !take(second, static_cast<std::uint16_t>(preferred + 1))) {
      ::close(second);
      second = -1;
    }
  }
  ASSERT_GE(second, 0);
  wevi_test::TempDir dir;
  // Both the preferred port and its neighbour are taken, so the endpoint has to land on some third
  // one.
  const Endpoint fallback(dir.path() / "a", preferred);
  ASSERT_NE(fallback.port, 0) << fallback.describe();
  EXPECT_NE(fallback.port, preferred);
  EXPECT_NE(fallback.port, preferred + 1);
  // The file holds the port actually in use and nothing else, not even a newline.
  EXPECT_EQ(wevi_test::read_file(dir.path() / "a" / ".mcp_port"), std::to_string(fallback.port));
  ::close(second);
  // The neighbour has just been freed while the preferred port is still held, so the second choice
  // must be used.
  const Endpoint next(dir.path() / "b", preferred);
  EXPECT_EQ(next.port, preferred + 1) << next.describe();
  EXPECT_EQ(wevi_test::read_file(dir.path() / "b" / ".mcp_port"), std::to_string(preferred + 1));
  ::close(first);
  // A token file already there is used as it is.
  const std::string token = std::string(32, 'A') + "\n";
  fs::create_directories(dir.path() / "c");
  wevi_test::write_file(dir.path() / "c" / ".mcp_token", token);
  const Endpoint kept(dir.path() / "c");
  EXPECT_EQ(kept.token, token);
  EXPECT_EQ(status_line(kept.raw("POST /mcp HTTP/1.1\r\nHost: " + kept.host() + "\r\nAuthorization: Bearer " +
                                 std::string(32, 'A') + "\r\nContent-Length: 40\r\n\r\n" +
                                 R"({"jsonrpc":"2.0","id":1,"method":"ping"})")),
            "HTTP/1.1 200 OK");
}

// A ".mcp_token" that links to a token others can read (planted, or left by a careless
// setup) is not followed: the gateway refuses that token, writes its own file in the
// link's place and leaves the link's target as it was.
TEST(McpEndpointStart, ATokenReachedThroughALinkIsRefused) {
  wevi_test::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const std::string planted(64, 'd');
  const fs::path outside = dir.path() / "world_readable_token";
  wevi_test::write_file(outside, planted);
  fs::permissions(outside, static_cast<fs::perms>(0644));
  fs::create_symlink(outside, data / ".mcp_token");

  const Endpoint endpoint(data);
  ASSERT_NE(endpoint.port, 0) << endpoint.describe();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Takes the token as an argument because post() sends just the one read from the file, and both
  // the old and the new token are tried here.
  auto post_with = [&](const std::string& token) {
    return status_line(endpoint.raw("POST /mcp HTTP/1.1\r\nHost: " + endpoint.host() + "\r\nAuthorization: Bearer " +
                                    token + "\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping));
  };
  EXPECT_EQ(post_with(planted), "HTTP/1.1 401 Unauthorized");
  // Checked before the mode below, as fs::status follows links and would otherwise report the
  // target's permissions.
  EXPECT_FALSE(fs::is_symlink(data / ".mcp_token"));
  EXPECT_EQ(static_cast<unsigned>(fs::status(data / ".mcp_token").permissions()), 0600u);
  EXPECT_NE(endpoint.token, planted);
  EXPECT_EQ(post_with(endpoint.token), "HTTP/1.1 200 OK");
  // A new token written through the link would have ended up in this file; its content and its
  // mode are both still the old ones.
  EXPECT_EQ(wevi_test::file_text(outside), planted);
  EXPECT_EQ(static_cast<unsigned>(fs::status(outside).permissions()), 0644u);
}

TEST(McpEndpointSdk, StreamableHttpClientWithOurHost) {
  wevi_test::TempDir root;
  wevi_test::ChildHost host(root.path(), HOST_FIXTURE_PATH);
  ASSERT_NE(host.start(), 0) << host.describe();
  const fs::path data = root.path() / "data";
  fs::create_directories(data);
  // The endpoint uses this directory as its data directory, and the bookmark is there before it
  // starts. The host is started first, as its bookmark and id are needed here and in the plan.
  vault::save_saved_host_bookmarks(data, {host.bookmark()});
  const Endpoint endpoint(data);
  ASSERT_NE(endpoint.port, 0) << endpoint.describe();
  const fs::path modules = fs::path(WEVI_NPM_PEERS_DIR) / "node_modules";
  wevi_test::TempDir dir;
  wevi_test::write_file(
      dir.path() / "plan.json",
      json{{"http", {{"url", "http://127.0.0.1:" + std::to_string(endpoint.port) + "/mcp"}, {"token", endpoint.token}}},
           {"host_id", host.host_id}}
          .dump());
  wevi_test::ScopedEnv env;
  // Node looks in NODE_PATH for packages it doesn't find beside the script, and the SDK is
  // installed in a different directory.
  env.set("NODE_PATH", modules.string());
  const auto r = wevi_test::run_program(
      {"node", std::string(WEVI_APP_MCP_TEST_DIR) + "/sdk_client.js", dir.file("plan.json")}, "");
  // Asserted before parsing, because a script that failed may have printed no JSON; its error
  // output is shown instead.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const json out = json::parse(r.out);
  EXPECT_EQ(out.at("errors"), json::array()) << out.dump(2);
  EXPECT_EQ(out.at("server").at("name"), "wevi-remote-mcp");
  EXPECT_EQ(out.at("tool_count"), 41);
  // Must equal the tool count above, so a newly added tool means changing both numbers.
  EXPECT_EQ(out.at("compiled"), 41);
  EXPECT_EQ(out.at("connect").at("host_id"), host.host_id);
  EXPECT_EQ(out.at("capabilities").at("host_id"), host.host_id);
  EXPECT_EQ(out.at("failure").at("error").at("code"), "CREDENTIAL_REQUIRED");
  EXPECT_EQ(out.at("unknown").at("did_you_mean"), "wevi_list_devices");
}

}  // namespace
