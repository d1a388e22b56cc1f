// The session's silence rules in real time against our host: its Pongs keep
// an idle session past the reader's 6 s limit, and a host whose bytes stop
// arriving ends the session once 5.5 s have passed without inbound data.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <asio/ip/tcp.hpp>

#include "client_fixture.hpp"

namespace wevi_test::client {
namespace {

using wevi_proto::WrpRpcRequest;
using wevi_proto::request::ListTargets;
using SteadyClock = std::chrono::steady_clock;

// A TCP forwarder on 127.0.0.1 in front of one port. `mute()` makes it drop
// what the far side sends from then on, while it still passes the other way.
class MutingForwarder {
 public:
  explicit MutingForwarder(std::uint16_t target) : target_(target) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }
  ~MutingForwarder() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void mute() { muted_ = true; }
  // When the far side's bytes were last passed on.
  SteadyClock::time_point last_passed() const { return last_passed_.load(); }

 private:
  void run() {
    asio::error_code ec;
    asio::ip::tcp::socket near(io_), far(io_);
    pollfd a{acceptor_.native_handle(), POLLIN, 0};
    while (!(a.revents & POLLIN)) {
      if (stop_ || ::poll(&a, 1, 100) < 0) return;
    }
    acceptor_.accept(near, ec);
    if (ec) return;
    far.connect({asio::ip::make_address("127.0.0.1"), target_}, ec);
    if (ec) return;
    const int fds[2] = {near.native_handle(), far.native_handle()};
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      if (::poll(p, 2, 100) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
        if (n <= 0) return;
        if (i == 1 && muted_) continue;
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::send(fds[1 - i], buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) return;
          off += w;
        }
        if (i == 1) last_passed_ = SteadyClock::now();
      }
    }
  }

  std::uint16_t target_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> muted_{false}, stop_{false};
  std::atomic<SteadyClock::time_point> last_passed_{SteadyClock::now()};
  std::thread thread_;
};

class LivenessTest : public ClientFixture {};

TEST_F(LivenessTest, IdleSessionOutlivesTheReadLimitOnTheHostsPongs) {
  start();
  auto c = connect(*backend_->pin);
  ASSERT_TRUE(c.has_value()) << c.error();
  auto& client = **c;
  // Nothing but the heartbeat and its answers crosses for longer than 6 s.
  std::this_thread::sleep_for(6500ms);
  EXPECT_TRUE(client.is_connected());
  auto r = runtime_.run(client.call_rpc(WrpRpcRequest(ListTargets{}), 10));
  EXPECT_TRUE(r.has_value()) << r.error();
  client.disconnect();
}

TEST_F(LivenessTest, HostThatFallsSilentEndsTheSessionAfterFiveAndAHalfSeconds) {
  start();
  MutingForwarder forwarder(port_);
  auto a = args(*backend_->pin);
  a.address = forwarder.address();
  auto c = runtime_.run(cl::connect_with_account(a, context()));
  ASSERT_TRUE(c.has_value()) << c.error();
  auto& client = **c;
  ASSERT_TRUE(runtime_.run(client.call_rpc(WrpRpcRequest(ListTargets{}), 10)).has_value());

  forwarder.mute();
  // A call waiting when the session ends learns why.
  auto waiting = runtime_.start(client.call_rpc(WrpRpcRequest(ListTargets{}), 60));
  ASSERT_TRUE(eventually([&] { return !client.is_connected(); }, 40s));
  EXPECT_GE(SteadyClock::now() - forwarder.last_passed(), 5500ms) << "the session ended before 5.5 s of silence";
  ASSERT_TRUE(ready_within(waiting));
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), cl::text::kClosedWhileAwaiting);
}

}  // namespace
}  // namespace wevi_test::client
