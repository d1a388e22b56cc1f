/*
 * Listens on a loopback port chosen by the system and turns accepted connections into frame
 * sessions. accept_loop gives a connection a slot charged to its user and starts handle_ws_client,
 * which runs the HTTP upgrade, reads the first WebSocket message with its ticket, looks up the
 * host and takes a place in the session count before the session gets the socket. The stages share
 * FrameWsServerContext, which holds the registry, the tickets, the port and both counts. The
 * upgrade slot covers the time before a session, the session count the time during it.
 */
#include "zivara/frame_ws/server.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "proto/policy/app_scheme.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/frame_ws/session.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/peer_uid.hpp"
#include "zivara/ws/tuned_socket.hpp"
#include "zivara/ws/upgrade.hpp"

namespace wevi_zivara::frame_ws {

namespace {

using asio::ip::tcp;

// Only ASCII letters are folded, whatever the locale; other bytes stay as they are.
std::string trimmed_lower(std::string_view v) {
  std::string out(wevi_proto::unicode::trim_white_space(v));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// ":" port (1 to 65535, leading zeros allowed) and at most one "/".
bool is_port_suffix(std::string_view rest) {
  // ":8080", ":8080/" and ":00080" pass; ":", ":0", ":65536" and ":80/x" do not.
  if (rest.empty() || rest[0] != ':') return false;
  rest.remove_prefix(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return false;
  std::uint32_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so a long run of digits can't overflow the value and come back into
    // range.
    if (value > 65535) return false;
  }
  return value >= 1;
}

// Releases a slot of the session count.
class Slot {
 public:
  // Takes over a place that try_take has already counted; it does not add one itself.
  explicit Slot(std::atomic<std::size_t>& n) : n_(&n) {}
  // The moved-from object holds null, so one place is given back once, however often the slot is
  // moved or released.
  Slot(Slot&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() { release(); }
  void release() {
    if (n_) n_->fetch_sub(1);
    n_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* n_;
};

bool try_take(std::atomic<std::size_t>& n, std::size_t limit) {
  auto cur = n.load();
  // A failed exchange reloads `cur`, so the limit is tested again against the new count. A
  // separate load and add would let two connections both take the last place.
  while (cur < limit)
    if (n.compare_exchange_weak(cur, cur + 1)) return true;
  return false;
}

asio::awaitable<void> write_text(tcp::socket& s, std::string_view text) {
  auto op = asio::async_write(s, asio::buffer(text.data(), text.size()), rt::kAsTuple);
  (void)co_await std::move(op);
}

// Request line and headers, then the answer. Accept: the 101 was written.
asio::awaitable<bool> upgrade(ws::BufferedReader& reader, tcp::socket& s, std::uint16_t port) {
  UpgradeRequest req;
  std::string line;
  auto first = co_await ws::read_bounded_line(reader, line);
  // Failed or empty reads end the connection with no answer.
  if (!first || *first == 0) co_return false;
  req.take_request_line(line);
  // A ticket belongs in the first WebSocket message, not in the address, so such a request is
  // refused before its headers are read.
  if (target_carries_secret(req.target)) {
    co_await write_text(s, kBadRequest);
    co_return false;
  }
  for (;;) {
    line.clear();
    auto n = co_await ws::read_bounded_line(reader, line);
    if (!n) co_return false;
    if (*n == 0 || !req.take_header_line(line)) break;
    // Bounds how many lines one client can make the server read. Exactly kMaxHeaderLines lines
    // still pass.
    if (req.header_lines > kMaxHeaderLines) co_return false;
  }
  switch (judge_upgrade(req, port)) {
    case UpgradeVerdict::forbidden:
      co_await write_text(s, kForbidden);
      co_return false;
    case UpgradeVerdict::bad_request:
      co_await write_text(s, kBadRequest);
      co_return false;
    case UpgradeVerdict::accept:
      break;
  }
  // The key is present here, because judge_upgrade accepts no request without one.
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      ws::compute_ws_accept_key(*req.key) + "\r\n\r\n";
  auto op = asio::async_write(s, asio::buffer(answer), rt::kAsTuple);
  auto [ec, written] = co_await std::move(op);
  co_return !ec;
}

asio::awaitable<void> write_close(tcp::socket& s) {
  auto op = asio::async_write(s, asio::buffer(kCloseFrame), rt::kAsTuple);
  (void)co_await std::move(op);
}

// Owns the acceptor for as long as it runs, and returns only when an accept fails and the acceptor
// is no longer open. Nothing is awaited per client except the accept, so a slow client does not
// hold up the next one.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<FrameWsServerContext> ctx) {
  for (;;) {
    auto [ec, s] = co_await rt::accept_cloexec(acceptor);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      // An error such as running out of descriptors can last a while; the pause keeps the loop
      // from spinning on it.
      co_await rt::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::error_code peer_ec, local_ec;
    const auto peer = s.remote_endpoint(peer_ec);
    const auto local = s.local_endpoint(local_ec);
    if (peer_ec || local_ec || !peer.address().is_loopback()) continue;  // dropped: closed, nothing written
    // The slot is charged to the user behind the connection, and that user also decides the time
    // limit for the upgrade. Without a free slot the socket is closed unanswered.
    const auto user = ws::loopback_peer_uid(local, peer);
    auto slot = ctx->upgrading.try_take(user);
    if (!slot) continue;
    const auto limit = ctx->upgrading.is_owner(user) ? kUpgradeLimit : kOtherUserUpgradeLimit;
    // One strand per connection keeps its handlers from running at the same time, while different
    // connections remain independent.
    auto strand = asio::make_strand(acceptor.get_executor());
    asio::co_spawn(strand, handle_ws_client(std::move(s), ctx, std::move(*slot), limit), asio::detached);
  }
}

}  // namespace

// A page whose own host name merely resolves to the loopback address still sends that name in
// Host, and so is refused. For port 5000, "localhost" and "LOCALHOST:5000" pass, "localhost:5001"
// does not.
bool is_valid_loopback_host_header(std::optional<std::string_view> host, std::uint16_t port) {
  if (!host) return false;
  const auto v = trimmed_lower(*host);
  if (v.empty()) return false;
  const auto p = std::to_string(port);
  return v == "127.0.0.1" || v == "localhost" || v == "127.0.0.1:" + p || v == "localhost:" + p;
}

bool is_trusted_local_origin(std::optional<std::string_view> origin) {
  // Browsers name the page's origin on WebSocket requests, while other programs may send none. A
  // missing or empty value therefore passes here, and admission still depends on the ticket.
  if (!origin) return true;
  const auto v = trimmed_lower(*origin);
  if (v.empty()) return true;
  // The application's own pages, the product's own origins, then the
  // HarmonyOS web views.
  const auto& app = wevi_proto::policy::app_origins();
  if (std::find(app.begin(), app.end(), v) != app.end()) return true;
  static constexpr std::string_view kExact[] = {"app://wevi-zivara.localhost", "https://wevi-zivara.localhost",
                                                "resource://rawfile", "arkweb://localhost"};
  if (std::find(std::begin(kExact), std::end(kExact), v) != std::end(kExact)) return true;
  if (v.starts_with("resource://rawfile/")) return true;
  for (std::string_view base : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (!v.starts_with(base)) continue;
    const std::string_view rest = std::string_view(v).substr(base.size());
    if (rest.empty() || rest == "/" || is_port_suffix(rest)) return true;
  }
  return false;
}

void UpgradeRequest::take_request_line(std::string_view line) {
  // The second word, split at ASCII white space.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  // Moves past characters that are white space, or past those that are not, depending on `space`,
  // and stops at the end of the line.
  auto skip = [&](std::size_t i, bool space) {
    while (i < line.size() && is_space(line[i]) == space) ++i;
    return i;
  };
  // For "GET /ws HTTP/1.1" the three skips stop at 0, 3 and 4, and the end is found at 7, which
  // gives "/ws". A line of one word leaves the target empty.
  std::size_t i = skip(skip(skip(0, true), false), true);
  const std::size_t end = skip(i, false);
  if (i < end) target.assign(line.substr(i, end - i));
}

// False marks the blank line that ends the headers. Other lines are counted, even those without a
// colon, and if a header is repeated the last value stays.
bool UpgradeRequest::take_header_line(std::string_view line) {
  if (line == "\n" || line == "\r\n") return false;
  ++header_lines;
  // Splitting at the first colon keeps the port in a value such as "localhost:5000".
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  const auto name = wevi_proto::unicode::trim_white_space(line.substr(0, colon));
  std::string value(wevi_proto::unicode::trim_white_space(line.substr(colon + 1)));
  if (iequals(name, "host"))
    host = std::move(value);
  else if (iequals(name, "origin"))
    origin = std::move(value);
  else if (iequals(name, "sec-websocket-key"))
    key = std::move(value);
  return true;
}

bool target_carries_secret(std::string_view target) {
  return target.find("ticket=") != std::string_view::npos || target.find("token=") != std::string_view::npos;
}

UpgradeVerdict judge_upgrade(const UpgradeRequest& r, std::uint16_t port) {
  // Host and origin come before the key, so a foreign page is told "forbidden" whether or not its
  // request is otherwise complete.
  if (!is_valid_loopback_host_header(r.host, port)) return UpgradeVerdict::forbidden;
  if (!is_trusted_local_origin(r.origin)) return UpgradeVerdict::forbidden;
  if (!r.key) return UpgradeVerdict::bad_request;
  return UpgradeVerdict::accept;
}

FirstMessage decide_first_ws_message(Bytes& buf, FrameWsTicketStore& tickets) {
  using State = FirstMessage::State;
  auto f = try_decode_client_ws_frame(buf);
  // The size limit applies only while no whole frame can be taken, so bytes that follow a complete
  // message don't count against it.
  if (!f) return {buf.size() > kMaxAuthPending ? State::refused : State::pending, {}};
  if (f->opcode != 0x1 || f->payload.size() > kMaxAuthPayload) return {State::refused, {}};
  // Parsing without exceptions gives a discarded value for bad JSON, which the object test below
  // turns away.
  const auto j = nlohmann::json::parse(f->payload.begin(), f->payload.end(), nullptr, false);
  if (!j.is_object()) return {State::refused, {}};
  const auto op = j.find("op");
  const auto ticket = j.find("ticket");
  if (op == j.end() || !op->is_string() || op->get_ref<const std::string&>() != "auth") return {State::refused, {}};
  if (ticket == j.end() || !ticket->is_string()) return {State::refused, {}};
  // Consumed last, so a message of the wrong shape does not touch the ticket store.
  auto host = tickets.consume(ticket->get_ref<const std::string&>());
  if (!host) return {State::refused, {}};
  return {State::admitted, std::move(*host)};
}

asio::awaitable<std::optional<std::string>> authenticate_first_ws_message(tcp::socket& s, Bytes& buf,
                                                                          FrameWsTicketStore& tickets) {
  // One deadline covers the whole message; sending it byte by byte does not gain more time.
  const auto deadline = std::chrono::steady_clock::now() + kAuthLimit;
  std::array<std::uint8_t, 1024> piece{};
  for (;;) {
    // Runs before each read. On the first pass the buffer is empty and the answer is pending, and
    // later passes see the bytes gathered so far.
    auto d = decide_first_ws_message(buf, tickets);
    if (d.state == FirstMessage::State::admitted) co_return std::move(d.host_id);
    if (d.state == FirstMessage::State::refused) co_return std::nullopt;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
    auto op = s.async_read_some(asio::buffer(piece), rt::kAsTuple);
    auto timed = rt::with_timeout(std::move(op), left);
    auto r = co_await std::move(timed);
    if (!r) co_return std::nullopt;
    auto [ec, n] = *r;
    if (ec || n == 0) co_return std::nullopt;
    buf.insert(buf.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

asio::awaitable<void> handle_ws_client(tcp::socket s, std::shared_ptr<FrameWsServerContext> ctx,
                                       ws::PeerSlots::Slot upgrading, std::chrono::seconds upgrade_limit) {
  ws::tune_loopback_frame_socket(s);
  ws::BufferedReader reader(ws::WsStream(std::move(s)), ws::kHandshakeBuffer);
  // Refers to the socket inside the reader, so it must not be used once the stream is moved out
  // below.
  auto& sock = *reader.stream().tcp();
  auto up = upgrade(reader, sock, ctx->port);
  auto timed = rt::with_timeout(std::move(up), upgrade_limit);
  auto upgraded = co_await std::move(timed);
  // The outer value is missing when time ran out; the inner one is false when upgrade refused and
  // had already written any answer.
  if (!upgraded || !*upgraded) co_return;
  // Bytes behind the header block are dropped: a web view sends nothing
  // before the 101.
  auto stream = std::move(reader).into_stream();
  auto socket = std::make_shared<tcp::socket>(std::move(*stream.tcp()));
  Bytes buf;
  auto auth = authenticate_first_ws_message(*socket, buf, *ctx->tickets);
  auto host_id = co_await std::move(auth);
  if (!host_id) {
    co_await write_close(*socket);
    co_return;
  }
  auto found = ctx->registry->find(*host_id);
  if (!found) co_return;  // registry lock unusable: nothing written
  // The host is tested first, so an unknown one takes no place in the session count.
  if (!*found || !try_take(ctx->sessions, kMaxSessions)) {
    co_await write_close(*socket);
    co_return;
  }
  // Wrapped right after the place is taken, so it is given back however this coroutine ends.
  Slot session(ctx->sessions);
  // The session now has its own count, and a long one must not keep blocking new upgrades of the
  // same user.
  upgrading.release();
  // `buf` may already hold frames sent right behind the ticket message; dropping it would lose
  // them and could cut a frame in two.
  auto run = run_frame_socket_session(socket, std::move(buf), std::move(*host_id), std::move(*found), ctx->registry);
  co_await std::move(run);
}

std::uint16_t spawn_frame_ws_server_on_handle(asio::any_io_executor ex,
                                              std::shared_ptr<client::ClientRegistry> registry,
                                              std::shared_ptr<FrameWsTicketStore> tickets) {
  tcp::acceptor acceptor(ex);
  std::error_code ec;
  // Port 0 lets the system choose a free port. The chosen one is read back below, since the Host
  // check compares against it.
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  rt::open_cloexec(acceptor, where.protocol(), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  const auto port = ec ? 0 : acceptor.local_endpoint(ec).port();
  // 0 tells the caller that the server did not start. Otherwise the socket is already listening
  // when the port is returned, so a client can connect at once.
  if (ec || port == 0) return 0;
  auto ctx = std::make_shared<FrameWsServerContext>();
  ctx->registry = std::move(registry);
  ctx->tickets = std::move(tickets);
  ctx->port = port;
  asio::co_spawn(ex, accept_loop(std::move(acceptor), std::move(ctx)), asio::detached);
  return port;
}

}  // namespace wevi_zivara::frame_ws
