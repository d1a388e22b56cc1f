// Sockets opened, accepted and connected through rt/cloexec_socket.hpp are
// close-on-exec from the call that made them, and work as Asio's own: an
// accepted connection carries bytes, a closed acceptor ends the wait, a refused
// connect reports it.
#include "zivara/rt/cloexec_socket.hpp"

#include <fcntl.h>

#include <optional>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "coro_support.hpp"
#include "support/ports.hpp"
#include "zivara/rt/timeout.hpp"

namespace {

using asio::ip::tcp;
using asio::ip::udp;
namespace rt = wevi_zivara::rt;

// fcntl gives -1 for a bad descriptor, and -1 has every bit set, so without the sign check a
// closed descriptor would pass as close-on-exec.
bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Takes sockets and acceptors alike, since both name a protocol_type. A failed ASSERT returns from
// this function only, so the caller still goes on to the remaining kinds; `what` tells them apart
// in the output.
template <class Socket>
void expect_opened_close_on_exec(const typename Socket::protocol_type& protocol, const char* what) {
  asio::io_context io;
  Socket s(io);
  std::error_code ec;
  rt::open_cloexec(s, protocol, ec);
  ASSERT_FALSE(ec) << what << ": " << ec.message();
  EXPECT_TRUE(s.is_open()) << what;
  EXPECT_TRUE(close_on_exec(s.native_handle())) << what;
}

// The v6 cases need a host that can create IPv6 sockets; elsewhere the open reports an error and
// the case fails rather than being skipped.
TEST(CloexecSocket, EveryKindOfSocketIsOpenedCloseOnExec) {
  expect_opened_close_on_exec<udp::socket>(udp::v4(), "udp v4");
  expect_opened_close_on_exec<udp::socket>(udp::v6(), "udp v6");
  expect_opened_close_on_exec<tcp::socket>(tcp::v4(), "tcp v4");
  expect_opened_close_on_exec<tcp::socket>(tcp::v6(), "tcp v6");
  expect_opened_close_on_exec<tcp::acceptor>(tcp::v4(), "acceptor v4");
}

// A loopback listener on a free port, opened close-on-exec.
tcp::acceptor loopback_listener(const asio::any_io_executor& ex) {
  tcp::acceptor a(ex);
  std::error_code ec;
  // Port 0 lets the kernel choose a free port, so tests can run side by side; callers learn the
  // number from local_endpoint() once this returns.
  const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  rt::open_cloexec(a, any_port.protocol(), ec);
  // Each step runs only while `ec` is clear, because a later call would overwrite the first error.
  // The check below is an EXPECT since ASSERT cannot be used in a function that returns a value.
  if (!ec) a.bind(any_port, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  EXPECT_FALSE(ec) << ec.message();
  return a;
}

// Connects `client` to `at` beside the caller's accept; `done` holds its result.
void connect_beside(tcp::socket& client, tcp::endpoint at, std::optional<std::error_code>& done) {
  // `client` and `done` are captured by reference and must outlive the connect, while `at` is
  // copied. `done` stays empty until the connect ends, with or without an error, which is what
  // callers poll for before they go on.
  asio::co_spawn(
      client.get_executor(),
      [&client, at, &done]() -> asio::awaitable<void> { done = co_await rt::connect_cloexec(client, at); },
      asio::detached);
}

TEST(CloexecSocket, AnAcceptedAndAConnectedSocketAreCloseOnExecAndCarryBytes) {
  wevi_test::run_coro([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto listener = loopback_listener(ex);
    tcp::socket client(ex);
    std::optional<std::error_code> connected;
    // Spawned before the accept because accepting suspends this coroutine; on the one thread, the
    // connect then gets its turn.
    connect_beside(client, listener.local_endpoint(), connected);
    auto [accept_ec, server] = co_await rt::accept_cloexec(listener);
    CO_ASSERT(!accept_ec);
    while (!connected) co_await rt::sleep_for(std::chrono::milliseconds(1));
    // A filled optional only says that the connect ended; the error code inside it must be zero as
    // well.
    CO_ASSERT(!*connected);
    EXPECT_TRUE(close_on_exec(server.native_handle()));
    EXPECT_TRUE(close_on_exec(client.native_handle()));
    // Matching the two endpoints shows that the accepted connection is this client's own.
    EXPECT_EQ(server.remote_endpoint(), client.local_endpoint());

    const std::string sent = "ping";
    auto [write_ec, written] = co_await asio::async_write(client, asio::buffer(sent), rt::kAsTuple);
    CO_ASSERT(!write_ec && written == sent.size());
    // The buffer is sized beforehand because asio::buffer never grows a string. async_read ends
    // once these 4 bytes have arrived, so the client need not close first.
    std::string got(sent.size(), '\0');
    auto [read_ec, n] = co_await asio::async_read(server, asio::buffer(got), rt::kAsTuple);
    CO_ASSERT(!read_ec && n == sent.size());
    EXPECT_EQ(got, sent);
  });
}

TEST(CloexecSocket, TheAcceptedSocketRunsOnTheGivenExecutor) {
  wevi_test::run_coro([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // Never run, so the accept has to complete without it; only the executor's identity is
    // compared. It is declared ahead of `server` so that it outlives the socket bound to it.
    asio::io_context other;
    auto listener = loopback_listener(ex);
    tcp::socket client(ex);
    std::optional<std::error_code> connected;
    connect_beside(client, listener.local_endpoint(), connected);
    auto [accept_ec, server] = co_await rt::accept_cloexec(listener, other.get_executor());
    CO_ASSERT(!accept_ec);
    EXPECT_TRUE(server.get_executor() == asio::any_io_executor(other.get_executor()));
    while (!connected) co_await rt::sleep_for(std::chrono::milliseconds(1));
  });
}

TEST(CloexecSocket, ClosingTheAcceptorEndsAWaitingAccept) {
  wevi_test::run_coro([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto listener = loopback_listener(ex);
    // One thread: the close, posted behind this coroutine, runs once the accept
    // below is waiting.
    asio::co_spawn(
        ex,
        [&listener]() -> asio::awaitable<void> {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          listener.close();
        },
        asio::detached);
    // Closing completes the pending accept with operation_aborted instead of leaving it waiting.
    // The result still holds a socket object, which must not be open.
    auto [ec, socket] = co_await rt::accept_cloexec(listener);
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_FALSE(socket.is_open());
  });
}

TEST(CloexecSocket, ARefusedConnectIsReported) {
  wevi_test::run_coro([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // Nothing listens there, and no other socket takes it on its own: it is below the ephemeral range.
    const std::uint16_t port = wevi_test::free_port();
    EXPECT_NE(port, 0);
    const tcp::endpoint closed_port(asio::ip::address_v4::loopback(), port);
    tcp::socket client(ex);
    // A loopback port without a listener answers with a reset, so the error comes at once and
    // needs no timeout here.
    EXPECT_EQ(co_await rt::connect_cloexec(client, closed_port), asio::error::connection_refused);
  });
}

}  // namespace
