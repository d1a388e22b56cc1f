/*
 * Binds a loopback listener, admits connections by user share and answers one request on each
 * before closing. spawn_mcp_http_server sets the gateway switch and obtains the token before it
 * binds, then hands the descriptor to mcp_accept_loop. Each admitted socket runs on its own strand
 * through handle_mcp_http_conn, which turns read failures into error replies and passes a whole
 * request to answer_mcp_request. Connections share the engine and the token through shared
 * pointers, while the gateway switch is a process-wide atomic.
 */
#include "app/mcp/http_endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "apk/sha256/sha256.hpp"
#include "app/mcp/gateway_files.hpp"
#include "app/mcp/http_request.hpp"
#include "proto/policy/app_scheme.hpp"
#include "proto/policy/runtime_version.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"
#include "zivara/ws/peer_uid.hpp"
#include "zivara/ws/upgrade.hpp"

namespace wevi_zivara_app_lib::mcp {

namespace {

namespace mc = wevi_zivara::mcp_core;
namespace rt = wevi_zivara::rt;
namespace uni = wevi_proto::unicode;
using nlohmann::json;
using namespace std::chrono_literals;

// Another local user cannot read the token, so no request of theirs needs long to arrive.
constexpr std::chrono::seconds kOtherUserReadLimit{5};
constexpr int kMcpListenBacklog = 128;

constexpr std::string_view kNoContent204 =
    "HTTP/1.1 204 No Content\r\nAllow: POST, OPTIONS\r\nAccess-Control-Allow-Headers: Authorization, Content-Type, "
    "Mcp-Session-Id\r\nAccess-Control-Expose-Headers: Mcp-Session-Id\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Returns a whole line with its CRLF or nothing at all, so callers can splice it between other
// headers; an empty line there would end the head early.
std::string session_header(const std::optional<std::string>& id) {
  return id ? "Mcp-Session-Id: " + *id + "\r\n" : std::string();
}

std::string error_response(std::string_view status, std::string_view code) {
  return http_json_response(status, json{{"error", code}}, std::nullopt);
}

// Used when the engine succeeds without a reply value; the zero length tells the client that no
// body follows.
std::string accepted_202(const std::optional<std::string>& id) {
  return "HTTP/1.1 202 Accepted\r\n" + session_header(id) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string method_not_allowed_405() {
  const std::string body = R"({"error":"METHOD_NOT_ALLOWED"})";
  return "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST, OPTIONS\r\nContent-Type: "
         "application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string tool_error_response(std::string_view status, const mc::McpStructuredError& e,
                                const std::optional<std::string>& id) {
  return http_json_response(status, e.to_mcp_tool_result(), id);
}

// The connection's buffered reader as the request reader's source.
class BufferedHttpSource final : public HttpByteSource {
 public:
  // Keeps only a reference, so the reader must outlive this object; handle_mcp_http_conn declares
  // the reader first for that reason.
  explicit BufferedHttpSource(wevi_zivara::ws::BufferedReader& r) : r_(r) {}
  asio::awaitable<rt::IoResult<std::span<const std::uint8_t>>> fill() override { return r_.fill(); }
  void consume(std::size_t n) override { r_.consume(n); }

 private:
  wevi_zivara::ws::BufferedReader& r_;
};

// Ends when the peer closes the connection (or it fails); later bytes are dropped.
asio::awaitable<void> until_peer_closes(wevi_zivara::ws::WsStream& stream) {
  std::array<std::uint8_t, 512> sink{};
  for (;;) {
    // Reading is how a close is noticed: zero bytes or an error ends the loop. Dropping later
    // bytes loses nothing, as a connection serves one request.
    auto n = co_await stream.read_some(asio::buffer(sink));
    if (!n || *n == 0) co_return;
  }
}

// The session id of step 16: the request's, or a new one for `initialize`.
std::optional<std::string> answer_session_id(const HttpRequest& req) {
  // An id sent by the client wins, even on `initialize`.
  if (req.session_id) return req.session_id;
  // Parses without exceptions: malformed text gives a discarded value, which is not an object, so
  // the function falls through to no id.
  const json body = json::parse(req.body, nullptr, false);
  if (body.is_object())
    if (const auto m = body.find("method"); m != body.end() && *m == "initialize")
      return "wrp-mcp-" + wevi_zivara::vault::random_uuid_hex();
  return std::nullopt;
}

// The answer to one request read whole; none when nothing is to be written.
asio::awaitable<std::optional<std::string>> answer_mcp_request(HttpRequest req, wevi_zivara::ws::WsStream& stream,
                                                               const std::shared_ptr<mc::McpAdapterEngine>& engine,
                                                               const std::string& token, std::uint16_t port) {
  constexpr std::string_view forbidden = "FORBIDDEN_ORIGIN_OR_HOST";
  // Host and Origin come before everything else, so a foreign web page gets 403 even for the
  // preflight and the health check, whether or not it knows the token.
  if (req.duplicate || !is_valid_mcp_host_header(req.host, port) || !is_allowed_mcp_origin_header(req.origin))
    co_return error_response("403 Forbidden", forbidden);
  // Must precede the token check, because browsers send preflight requests without an
  // Authorization header.
  if (req.method == "OPTIONS" && req.path.starts_with("/mcp")) co_return std::string(kNoContent204);
  // Answered without a token and before the switch is looked at, so local programs can recognise
  // the service even while the gateway is off.
  if (req.method == "GET" && req.path == "/healthz")
    co_return http_json_response(
        "200 OK",
        json{{"ok", true}, {"service", kMcpHealthService}, {"version", wevi_proto::policy::app_display_version()}},
        std::nullopt);
  // A missing token and a wrong one get the same reply, and since the path is checked afterwards,
  // only a token holder can see a 404.
  if (!req.bearer || !verify_mcp_token_constant_time(*req.bearer, token))
    co_return error_response("401 Unauthorized", "UNAUTHORIZED");
  if (!req.path.starts_with("/mcp")) co_return error_response("404 Not Found", "NOT_FOUND");
  // Loaded for each request, so flipping the switch takes effect without restarting the listener.
  if (!mcp_gateway_enabled().load()) co_return error_response("503 Service Unavailable", "MCP_GATEWAY_DISABLED");
  if (req.method != "POST") co_return method_not_allowed_405();
  // Has to run before answer_session_id and the engine, so that neither is given a body nested too
  // deeply.
  if (mc::check_json_depth(req.body))
    co_return tool_error_response(
        "400 Bad Request",
        mc::McpStructuredError::new_error("INVALID_ARGUMENT", "JSON nesting depth exceeds 32", false, false),
        req.session_id);
  // Must be worked out before the body is moved into the engine call below; afterwards the method
  // could no longer be read from it.
  const auto session_id = answer_session_id(req);
  using namespace wevi_zivara::rt::race_operators;
  // A peer that closes while the engine works cancels the call.
  auto raced = co_await (engine->handle_raw_jsonrpc_bytes(std::move(req.body)) || until_peer_closes(stream));
  // Index 1 means until_peer_closes finished first. Nobody is left to read a reply, so the empty
  // result makes the caller write nothing.
  if (raced.index() == 1) co_return std::nullopt;
  auto& reply = std::get<0>(raced);
  // The engine has three outcomes: an error becomes a 400 with a tool result, success without a
  // value a 202, and a value a 200.
  if (!reply) co_return tool_error_response("400 Bad Request", reply.error(), session_id);
  if (!*reply) co_return accepted_202(session_id);
  co_return http_json_response("200 OK", **reply, session_id);
}

asio::awaitable<void> serve_in_slot(asio::ip::tcp::socket socket, std::shared_ptr<mc::McpAdapterEngine> engine,
                                    std::shared_ptr<const std::string> token, std::uint16_t port,
                                    wevi_zivara::ws::PeerSlots::Slot slot, std::chrono::seconds read_limit) {
  const auto held = std::move(slot);  // given back when the connection ends
  co_await handle_mcp_http_conn(std::move(socket), std::move(engine), std::move(token), port, read_limit);
}

bool is_loopback_peer(const asio::ip::tcp::endpoint& peer) {
  const auto a = peer.address();
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

asio::awaitable<void> mcp_accept_loop(int fd, std::shared_ptr<mc::McpAdapterEngine> engine,
                                      std::shared_ptr<const std::string> token, std::uint16_t port) {
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex);
  std::error_code ec;
  // On success the acceptor owns the descriptor and closes it; on failure it does not, hence the
  // explicit close below.
  acceptor.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  // Lives in the loop's frame, so one set of counts covers all connections. The process's
  // effective user is the owner whose share is not cut down.
  wevi_zivara::ws::PeerSlots slots(kMcpHttpPeerSlots, ::geteuid());
  for (;;) {
    auto [accept_ec, socket] = co_await rt::accept_cloexec(acceptor);
    if (accept_ec) {
      // An accept error such as running out of descriptors can persist, and retrying without a
      // pause would spin the thread.
      co_await rt::sleep_for(50ms);
      continue;
    }
    std::error_code peer_ec, local_ec;
    // A peer may already have reset the connection, in which case these lookups fail and the
    // socket is dropped.
    const auto peer = socket.remote_endpoint(peer_ec);
    const auto local = socket.local_endpoint(local_ec);
    if (peer_ec || local_ec || !is_loopback_peer(peer)) {
      socket.close(peer_ec);
      continue;
    }
    // The owner is looked up from both ends of the connection, since the address and port pair is
    // what identifies the peer's socket.
    const auto user = wevi_zivara::ws::loopback_peer_uid(local, peer);
    auto slot = slots.try_take(user);
    if (!slot) {
      socket.close(peer_ec);
      continue;
    }
    const auto read_limit = slots.is_owner(user) ? kMcpHttpReadLimit : kOtherUserReadLimit;
    // A strand per connection keeps one connection's handlers from overlapping while different
    // connections may still run in parallel. Being detached, a slow request does not hold up the
    // accept loop.
    asio::co_spawn(asio::make_strand(ex),
                   serve_in_slot(std::move(socket), engine, token, port, std::move(*slot), read_limit), asio::detached);
  }
}

// A listening loopback socket on `port` (0: any), non-blocking and closed on exec.
std::optional<int> open_mcp_listener(std::uint16_t port) {
  // Close-on-exec is set at creation, leaving no moment in which a child process started by
  // another thread could inherit the socket.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR lets a restart bind again while old connections linger in TIME_WAIT. The last
  // step adds O_NONBLOCK to the flags already set instead of replacing them.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kMcpListenBacklog) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

}  // namespace

// True until spawn_mcp_http_server stores the saved policy; the static inside the function gives
// the process one instance, created on first use.
std::atomic<bool>& mcp_gateway_enabled() {
  static std::atomic<bool> enabled{true};
  return enabled;
}

// Set after the switch itself, so a reader who sees true here also sees a switch value taken from
// the policy.
std::atomic<bool>& mcp_gateway_policy_loaded() {
  static std::atomic<bool> loaded{false};
  return loaded;
}

bool is_valid_mcp_host_header(const std::optional<std::string>& host, std::uint16_t port) {
  if (!host) return false;
  const std::string_view value = uni::trim_white_space(*host);
  if (value.empty()) return false;
  const std::string suffix = ":" + std::to_string(port);
  if (value == "127.0.0.1" + suffix) return true;
  const std::string_view expected = "localhost";
  // The exact length check keeps the loop's index in range and rules out extra characters between
  // name and port.
  if (value.size() != expected.size() + suffix.size() || !value.ends_with(suffix)) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char c = value[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != expected[i]) return false;
  }
  return true;
}

bool is_allowed_mcp_origin_header(const std::optional<std::string>& origin) {
  // Programs other than browsers normally send no Origin, so its absence is accepted and the token
  // decides.
  if (!origin) return true;
  const auto& app = wevi_proto::policy::app_origins();
  return std::find(app.begin(), app.end(), uni::trim_white_space(*origin)) != app.end();
}

// Both digests have the same length whatever the input, so the loop's running time does not depend
// on the length of the presented token or on where it first differs.
bool verify_mcp_token_constant_time(std::string_view presented, std::string_view expected) {
  auto digest = [](std::string_view text) {
    wevi_apk::sha256::Sha256 h;
    h.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return std::move(h).finalize();
  };
  const auto a = digest(presented), b = digest(expected);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

std::string http_json_response(std::string_view status, const json& value, const std::optional<std::string>& id) {
  // Invalid UTF-8 in a string is replaced rather than thrown as an exception. The length sent is
  // counted in bytes of this dumped text.
  std::string body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  return "HTTP/1.1 " + std::string(status) + "\r\n" + session_header(id) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

asio::awaitable<void> handle_mcp_http_conn(asio::ip::tcp::socket socket, std::shared_ptr<mc::McpAdapterEngine> engine,
                                           std::shared_ptr<const std::string> token, std::uint16_t port,
                                           std::chrono::seconds read_limit) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // The socket moves into the reader here, so all later access goes through reader.stream().
  wevi_zivara::ws::BufferedReader reader(wevi_zivara::ws::WsStream(std::move(socket)), kHttpReadBuffer);
  BufferedHttpSource source(reader);
  // The limit covers reading only; the engine's work afterwards may take longer.
  auto read = co_await rt::with_timeout(read_mcp_http_request(source), read_limit);
  std::optional<std::string> answer;
  // The result is unwrapped in layers: no value is a timeout, an inner error a failed or malformed
  // read, and the variant holds the rest. HttpClosed matches no branch and leaves the answer
  // empty.
  if (!read) {
    answer = error_response("408 Request Timeout", "REQUEST_READ_TIMEOUT");
  } else if (!*read) {
    answer = error_response("400 Bad Request", "MALFORMED_HTTP_REQUEST");
  } else if (auto* bad = std::get_if<HttpBadRequest>(&**read)) {
    answer = error_response("400 Bad Request", bad->code);
  } else if (auto* too_large = std::get_if<HttpTooLarge>(&**read)) {
    answer =
        tool_error_response("413 Payload Too Large",
                            mc::McpStructuredError::new_error("MESSAGE_TOO_LARGE", too_large->message, false, false),
                            too_large->session_id);
  } else if (auto* req = std::get_if<HttpRequest>(&**read)) {
    answer = co_await answer_mcp_request(std::move(*req), reader.stream(), engine, *token, port);
  }
  if (!answer) co_return;
  if (!co_await reader.stream().write_all(asio::buffer(*answer))) co_return;
  // Closing the sending side after the body signals the end of the response to the client.
  if (auto* tcp = reader.stream().tcp()) tcp->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

std::vector<std::uint16_t> mcp_listen_ports(std::uint16_t preferred_port) {
  // Keeps 65535 from wrapping to 0. A preferred 9000 gives 9000, 9001, 0, whereas 17581 gives
  // 17581, 0 because its successor is the host's port.
  const std::uint16_t next = preferred_port == 65535 ? preferred_port : static_cast<std::uint16_t>(preferred_port + 1);
  if (next == kHostPortLeftFree) return {preferred_port, 0};
  return {preferred_port, next, 0};
}

std::uint16_t spawn_mcp_http_server(std::shared_ptr<mc::McpAdapterEngine> engine, const std::filesystem::path& data_dir,
                                    std::uint16_t preferred_port) {
  // Stored before a listener exists, so the first request already meets the saved setting.
  mcp_gateway_enabled().store(wevi_zivara::vault::load_mcp_local_policy(data_dir).gateway_enabled);
  mcp_gateway_policy_loaded().store(true);
  auto token = std::make_shared<const std::string>(embedded_cli::backend::read_or_create_mcp_token(data_dir));
  std::optional<int> fd;
  for (const std::uint16_t port : mcp_listen_ports(preferred_port))
    if ((fd = open_mcp_listener(port))) break;
  if (!fd) return 0;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // Port 0 lets the kernel choose, so the real number has to be asked for.
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 || ntohs(bound.sin_port) == 0) {
    ::close(*fd);
    return 0;
  }
  const std::uint16_t port = ntohs(bound.sin_port);
  // Local clients find the endpoint by this number, which may differ from the preferred one. A
  // failed write is ignored and the server still starts.
  const std::string digits = std::to_string(port);
  (void)wevi_zivara::vault::atomic_write_bytes(
      data_dir / embedded_cli::backend::kMcpPortFileName,
      wevi_zivara::vault::ByteView(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()));
  // Passes on the bound port, since the Host check compares against it, and gives the descriptor
  // to the loop.
  wevi_zivara::spawn_detached("mcp-http", mcp_accept_loop(*fd, std::move(engine), std::move(token), port));
  return port;
}

}  // namespace wevi_zivara_app_lib::mcp
