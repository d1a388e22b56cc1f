// The low-latency tuning set on a listening socket reaches the connections it
// accepts: the host's listener tunes only its listening socket. A connect
// pinned to a physical interface that fails is told in the process's
// diagnostic log before the system route is tried.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <asio/ip/tcp.hpp>

#include "proto/diag/diag.hpp"
#include "support/io_loop.hpp"
#include "support/ports.hpp"
#include "support/temp_files.hpp"
#include "zivara/ws/net_env.hpp"
#include "zivara/ws/tuned_socket.hpp"

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// The accepted end of one loopback connection to a listener, tuned or not.
void accepted_connection(bool tune_listener, Fd& listener, Fd& client, Fd& accepted) {
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener.fd, 0);
  if (tune_listener) wevi_zivara::ws::configure_low_latency_tcp(listener.fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  accepted.fd = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted.fd, 0);
}

TEST(LowLatencyTuning, AcceptedConnectionsInheritTheListenersOptions) {
  Fd listener, client, accepted;
  ASSERT_NO_FATAL_FAILURE(accepted_connection(true, listener, client, accepted));
  struct Case {
    const char* name;
    int level, opt;
    int at_least;
  };
  const Case cases[] = {
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF, wevi_zivara::ws::kSocketBufferBytes},
      {"SO_RCVBUF", SOL_SOCKET, SO_RCVBUF, wevi_zivara::ws::kSocketBufferBytes},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
  };
  for (const auto& c : cases) EXPECT_GE(option(accepted.fd, c.level, c.opt), c.at_least) << c.name;
  EXPECT_EQ(option(accepted.fd, IPPROTO_IP, IP_TOS), 0x88);
  EXPECT_EQ(option(accepted.fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(accepted.fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
}

TEST(LowLatencyTuning, AnUntunedListenerPassesNoneOfIt) {
  Fd listener, client, accepted;
  ASSERT_NO_FATAL_FAILURE(accepted_connection(false, listener, client, accepted));
  EXPECT_EQ(option(accepted.fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(option(accepted.fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_NE(option(accepted.fd, IPPROTO_IP, IP_TOS), 0x88);
}

TEST(PhysicalInterfaceConnect, AFailedPinnedConnectIsLoggedAsAWarningBeforeTheSystemRouteIsTried) {
  wevi_test::TempDir dir;
  wevi_proto::diag::init_diagnostic_logger("wevi-remote", "0.1.8", dir.path());
  auto env = wevi_zivara::ws::NetEnv::production();
  // The target's subnet is "physical" through loopback, so the pinned connect is the one tried first.
  env.ifaces = wevi_zivara::ws::InterfaceQueries::none();
  env.ifaces.physical_lan_bind = [](const wevi_zivara::ws::Ipv4Bytes&) {
    return std::optional<wevi_zivara::ws::BindChoice>(wevi_zivara::ws::BindChoice{{127, 0, 0, 1}, std::nullopt});
  };
  // Nothing listens there, and no other socket takes it on its own: it is below the ephemeral range.
  const std::uint16_t port = wevi_test::free_port();
  ASSERT_NE(port, 0);
  const bool connected = wevi_test::run_to_completion(
      [](asio::ip::tcp::endpoint target, wevi_zivara::ws::NetEnv env) -> asio::awaitable<bool> {
        co_return (co_await wevi_zivara::ws::connect_single_tuned_tcp_addr(target, std::move(env))).has_value();
      }(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), env));
  EXPECT_FALSE(connected) << "nothing listens there";
  const auto log = wevi_proto::diag::get_diagnostic_log_snapshot(50, true, false).log_text;
  EXPECT_NE(log.find(fmt::format("[WARN] [net.tun_bypass] phys_sock connect to 127.0.0.1:{} via (127.0.0.1, None) "
                                 "failed (",
                                 port)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("); falling back to OS/VPN"), std::string::npos) << log;
}

}  // namespace
