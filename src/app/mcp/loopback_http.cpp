#include "app/mcp/loopback_http.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "app/mcp/gateway_files.hpp"
#include "app/mcp/port_owner.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara_app_lib::mcp {

namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;
using Exchange = std::expected<LoopbackHttpAnswer, LoopbackHttpFailure>;

// Takes the three characters after the first space: in the example below the space is at 8, so
// indexes 9 to 11 build 2, 20, 200. The length checks keep those indexes inside the text, and a
// character that is no digit gives none.
std::optional<int> status_of_head(std::string_view head) {
  // "HTTP/1.1 200 OK"
  if (!head.starts_with("HTTP/") || head.size() < 12) return std::nullopt;
  const auto space = head.find(' ');
  if (space == std::string_view::npos || space + 4 > head.size()) return std::nullopt;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

asio::awaitable<Exchange> exchange_on(tcp::socket& socket, std::string request) {
  // as_tuple hands the error back as a value, so a broken connection becomes a failure and not an
  // exception. The failures of this function carry false: the connection existed, so the gateway
  // may already have acted on the request.
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), as_tuple(asio::use_awaitable));
  if (write_ec) co_return std::unexpected(LoopbackHttpFailure{false, write_ec.message()});
  std::string answer;
  auto [read_ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(answer), as_tuple(asio::use_awaitable));
  // End of file is the normal end of an answer, since the request asks for "Connection: close";
  // another error discards what was read so far.
  if (read_ec && read_ec != asio::error::eof) co_return std::unexpected(LoopbackHttpFailure{false, read_ec.message()});
  const auto end = answer.find("\r\n\r\n");
  const auto status = status_of_head(answer);
  if (end == std::string::npos || !status)
    co_return std::unexpected(LoopbackHttpFailure{false, "malformed HTTP answer"});
  // The head keeps the line end of its last header but not the blank line: with the mark found at
  // 40, the head is bytes 0 to 41 and the body starts at 44.
  co_return LoopbackHttpAnswer{*status, answer.substr(0, end + 2), answer.substr(end + 4)};
}

}  // namespace

std::optional<std::string> loopback_http_header(std::string_view head, std::string_view name) {
  // Starting at the first line end skips the status line. In "HTTP/1.1 200 OK\r\nA: b\r\n" that is
  // 15, the header line spans 17 to 21, and the next round stops because 21 + 2 reaches the size,
  // 23.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view line = head.substr(start, end - start);
    const auto colon = line.find(':');
    // The length test must come first: std::equal reads as many characters of the line as the name
    // has. A line without a colon gives npos and matches nothing; the first matching header wins.
    if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    at = end == head.size() ? std::string_view::npos : end;
  }
  return std::nullopt;
}

std::optional<std::string> gateway_session_id(const LoopbackHttpAnswer& answer) {
  auto id = loopback_http_header(answer.head, "mcp-session-id");
  // The id is sent back inside a request header, so one holding a control character, such as a
  // lone carriage return, counts as absent. Bytes above 0x7e fail whether char is signed or not;
  // an empty value passes.
  if (id && !std::all_of(id->begin(), id->end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }))
    return std::nullopt;
  return id;
}

namespace {

std::string gateway_post(std::uint16_t port, const std::string& token, const std::optional<std::string>& session_id,
                         std::string_view body) {
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                        token + "\r\nContent-Type: application/json\r\n" +
                        (session_id ? "Mcp-Session-Id: " + *session_id + "\r\n" : std::string()) +
                        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  request.append(body);
  return request;
}

}  // namespace

// The arguments are references and a view, and an awaitable starts only when awaited, so the
// caller must keep them alive until the call completes, as block_on does in the stdio loop.
asio::awaitable<Exchange> post_to_gateway(std::uint16_t port, const std::string& token,
                                          const std::optional<std::string>& session_id, std::string_view body) {
  if (!loopback_listener_is_ours(port)) co_return std::unexpected(LoopbackHttpFailure{true, "listener is not ours"});
  co_return co_await loopback_http_exchange(port, gateway_post(port, token, session_id, body), kLoopbackConnectLimit,
                                            kLoopbackRequestLimit);
}

asio::awaitable<Exchange> loopback_http_exchange(std::uint16_t port, std::string request,
                                                 std::chrono::milliseconds connect_limit,
                                                 std::chrono::milliseconds whole_limit) {
  const auto started = std::chrono::steady_clock::now();
  tcp::socket socket(co_await asio::this_coro::executor);
  // The closure needs a name: its coroutine reaches the captures through the closure object, which
  // must outlive the await below.
  auto connect = [&]() -> asio::awaitable<std::error_code> {
    co_return co_await wevi_zivara::rt::connect_cloexec(socket, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  };
  const auto connected = co_await wevi_zivara::rt::with_timeout(connect(), std::min(connect_limit, whole_limit));
  if (!connected) co_return std::unexpected(LoopbackHttpFailure{true, "connect timed out"});
  if (*connected) co_return std::unexpected(LoopbackHttpFailure{true, connected->message()});
  // Connecting and exchanging share one budget: with 180 ms in all and 50 spent on the connect,
  // 130 remain. The rest can reach zero or less, hence the floor of 1 ms below.
  const auto left =
      whole_limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  auto answer = co_await wevi_zivara::rt::with_timeout(exchange_on(socket, std::move(request)),
                                                       std::max(left, std::chrono::milliseconds(1)));
  // Marked as no connection failure, so the stdio loop does not send the message a second time.
  if (!answer) co_return std::unexpected(LoopbackHttpFailure{false, "operation timed out"});
  co_return std::move(*answer);
}

}  // namespace wevi_zivara_app_lib::mcp

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

asio::awaitable<GatewayProbe> probe_data_dir_gateway(std::filesystem::path data_dir, std::chrono::milliseconds limit) {
  // Comes before the port lookup, so a missing token is created even when no gateway is found.
  std::string token = read_or_create_mcp_token(data_dir);
  const auto port = stored_mcp_port(data_dir);
  if (!port) co_return std::unexpected("no port file " + std::string(kMcpPortFileName) + " in the data directory");
  const std::string at = "127.0.0.1:" + std::to_string(*port);
  if (!loopback_listener_is_ours(*port)) co_return std::unexpected("nothing of this user listens on " + at);
  auto answer = co_await loopback_http_exchange(
      *port, gateway_post(*port, token, std::nullopt, R"({"id":0,"jsonrpc":"2.0","method":"ping"})"), limit, limit);
  if (!answer) co_return std::unexpected(at + " did not answer (" + answer.error().text + ")");
  const int status = answer->status;
  if (status == 401 || status == 403)
    co_return std::unexpected("the gateway on " + at + " refused this data directory's token (HTTP " +
                              std::to_string(status) + "): it serves another data directory");
  // With exceptions off, a body that is not JSON parses to a discarded value, for which contains()
  // is false, as it is for arrays and plain values.
  const bool result =
      status >= 200 && status <= 299 && nlohmann::json::parse(answer->body, nullptr, false).contains("result");
  if (!result && status != 503)
    co_return std::unexpected(at + " gave no gateway answer (HTTP " + std::to_string(status) + ")");
  co_return std::pair{*port, std::move(token)};
}

asio::awaitable<std::optional<std::pair<std::uint16_t, std::string>>> probe_live_gui_mcp(
    std::filesystem::path data_dir, std::chrono::milliseconds limit) {
  auto probe = co_await probe_data_dir_gateway(std::move(data_dir), limit);
  if (!probe) co_return std::nullopt;
  co_return std::move(*probe);
}

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
