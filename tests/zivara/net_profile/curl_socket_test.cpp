// libcurl's sockets come from our opener, close-on-exec, of the family, type
// and protocol libcurl asks for.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zivara/net_profile/curl_tls.hpp"

namespace {

TEST(CurlSocket, TheOpenerMakesTheAskedSocketCloseOnExec) {
  // The cases vary family and type separately, so an opener with either one fixed would fail.
  // Protocol 0 leaves the choice to the system.
  const struct {
    int family, type, protocol;
  } cases[] = {{AF_INET, SOCK_STREAM, IPPROTO_TCP}, {AF_INET6, SOCK_STREAM, IPPROTO_TCP}, {AF_INET, SOCK_DGRAM, 0}};
  for (const auto& c : cases) {
    curl_sockaddr address{};
    address.family = c.family;
    address.socktype = c.type;
    address.protocol = c.protocol;
    const curl_socket_t fd = wevi_zivara::net_profile::open_cloexec_socket(nullptr, CURLSOCKTYPE_IPCXN, &address);
    ASSERT_NE(fd, CURL_SOCKET_BAD) << c.family << "/" << c.type;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.family << "/" << c.type;
    // The kernel is asked for the type, since a valid descriptor alone does not show that the
    // request was followed.
    int type = 0;
    socklen_t size = sizeof type;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size), 0);
    EXPECT_EQ(type, c.type);
    ::close(fd);
  }
}

// A stream socket cannot carry UDP, so the system call fails. The opener must turn that into
// CURL_SOCKET_BAD, the value libcurl takes as a failed open.
TEST(CurlSocket, AnImpossibleSocketIsReportedBad) {
  curl_sockaddr address{};
  address.family = AF_INET;
  address.socktype = SOCK_STREAM;
  address.protocol = IPPROTO_UDP;  // no such pair
  EXPECT_EQ(wevi_zivara::net_profile::open_cloexec_socket(nullptr, CURLSOCKTYPE_IPCXN, &address), CURL_SOCKET_BAD);
}

}  // namespace
