// The client against our host: welcome and pinning, refusals, tickets,
// calls, the host ending the session.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <filesystem>
#include <thread>

#include "client_fixture.hpp"
#include "support/host/test_lease.hpp"
#include "zivara/client/tickets.hpp"
#include "zivara/e2ee/identity.hpp"

namespace wevi_test::client {
namespace {

using wevi_proto::WrpRpcRequest;
using wevi_proto::request::ListTargets;

class SessionTest : public ClientFixture {};

// One end of a TCP connection of this process, as the kernel reports it.
struct TcpEnd {
  std::uint16_t local_port = 0, peer_port = 0;
  bool no_delay = false;
};

// Every connected IPv4 TCP socket this process holds.
std::vector<TcpEnd> connected_tcp_ends() {
  std::vector<TcpEnd> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const auto name = e.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    int type = 0, nodelay = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_in local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 || local.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    len = sizeof nodelay;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len) != 0) continue;
    out.push_back({ntohs(local.sin_port), ntohs(peer.sin_port), nodelay != 0});
  }
  return out;
}

// A request and its reply are small writes on an otherwise quiet socket:
// with Nagle's algorithm on either end, one of them waits for the other
// side's delayed acknowledgement (tens of ms) whenever data is still
// unacknowledged. Both ends of the session must send at once.
TEST_F(SessionTest, BothEndsOfTheSessionSocketSendWithoutNagleDelay) {
  backend_->set_targets({target("desk-1")});
  start();
  auto c = connect(*backend_->pin);
  ASSERT_TRUE(c.has_value()) << c.error();
  const auto ends = connected_tcp_ends();
  int sessions = 0;
  for (const auto& host_end : ends) {
    if (host_end.local_port != port_) continue;
    const auto controller_end = std::find_if(ends.begin(), ends.end(), [&](const TcpEnd& e) {
      return e.local_port == host_end.peer_port && e.peer_port == port_;
    });
    ASSERT_NE(controller_end, ends.end()) << "controller side of port " << host_end.peer_port;
    ++sessions;
    EXPECT_TRUE(host_end.no_delay) << "host side, controller port " << host_end.peer_port;
    EXPECT_TRUE(controller_end->no_delay) << "controller side, port " << host_end.peer_port;
  }
  EXPECT_EQ(sessions, 1);
  (*c)->disconnect();
}

TEST_F(SessionTest, WelcomeWithPinPinsTheHostKeyAndServesCalls) {
  backend_->set_targets({target("desk-1")});
  start();
  auto c = connect(*backend_->pin);
  ASSERT_TRUE(c.has_value()) << c.error();
  auto& client = **c;
  EXPECT_TRUE(client.is_connected());
  EXPECT_EQ(client.identity.host_id, backend_->host_identity().host_id);
  EXPECT_EQ(client.identity.endpoint_url, address());
  EXPECT_EQ(wevi_zivara::e2ee::get_global_pinned_host_key(client.identity.host_id), backend_->keys().public_key_hex());
  ASSERT_EQ(client.cached_targets().size(), 1u);
  EXPECT_EQ(client.cached_targets()[0].id, "desk-1");
  EXPECT_TRUE(cl::verify_pinned_host_identity(client, backend_->keys().public_key_hex()).has_value());

  backend_->set_targets({target("desk-2")});
  auto r = runtime_.run(client.call_rpc(WrpRpcRequest(ListTargets{}), 10));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->get<wevi_proto::event::TargetsSnapshot>());
  EXPECT_EQ(client.cached_targets()[0].id, "desk-2");

  client.disconnect();
  auto after = runtime_.run(client.call_rpc(WrpRpcRequest(ListTargets{}), 10));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), cl::text::kPeerDisconnected);
  EXPECT_FALSE(client.is_connected());
}

TEST_F(SessionTest, WrongPinIsRefusedWithTheHostsText) {
  start();
  auto c = connect(std::string("111111"));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "invalid_pin_or_token: 安全码或连接密码错误");
}

TEST_F(SessionTest, ChangedHostKeyIsRefusedAndNothingStarts) {
  start();
  const auto host_id = backend_->host_identity().host_id;
  auto other = wevi_zivara::e2ee::HostIdentityKeypair(*wevi_zivara::e2ee::Ed25519Keypair::generate());
  ASSERT_TRUE(wevi_zivara::e2ee::verify_or_pin_global_host_key(host_id, other.public_key_hex()).has_value());
  auto c = connect(*backend_->pin);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().find("HOST_IDENTITY_MISMATCH") != std::string::npos ||
              c.error().find("HOST_KEY_CHANGED") != std::string::npos)
      << c.error();
  // Nothing of the welcome was kept: no ticket for this host or address.
  EXPECT_FALSE(cl::lookup_cached_reconnect_ticket("hid:" + host_id));
  EXPECT_FALSE(cl::lookup_cached_reconnect_ticket("ep:" + address()));
  EXPECT_EQ(wevi_zivara::e2ee::get_global_pinned_host_key(host_id), other.public_key_hex());
}

TEST_F(SessionTest, TicketLetsTheNextConnectInWithoutPinUntilItIsTooOld) {
  backend_->accept_trusted = false;  // no trusted-device shortcut: only the ticket admits
  ask_trust_ = true;                 // which the host hands out only when asked for trust
  start();
  auto& clock = controller_clock_;
  auto first = connect(*backend_->pin, context(&clock));
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto host_id = (*first)->identity.host_id;
  EXPECT_TRUE(cl::lookup_cached_reconnect_ticket("hid:" + host_id, clock));
  (*first)->disconnect();

  auto again = connect(std::nullopt, context(&clock));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)->identity.host_id, host_id);
  (*again)->disconnect();

  clock.advance(cl::kTicketOfferAge);
  EXPECT_FALSE(cl::lookup_cached_reconnect_ticket("hid:" + host_id, clock));
  EXPECT_FALSE(cl::lookup_cached_reconnect_ticket("ep:" + address(), clock));
  // Without a ticket and without anyone to ask, the host wants a PIN.
  auto late = connect(std::nullopt, context(&clock));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), cl::text::kNobodyToAsk);
}

TEST_F(SessionTest, ExpectedHostIdMustMatchTheWelcome) {
  start();
  auto ctx = context();
  ctx.expected_host_id = "some-other-host";
  auto c = connect(*backend_->pin, std::move(ctx));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "HOST_IDENTITY_MISMATCH: 目标设备标识不匹配（期望 some-other-host，实际 " +
                           backend_->host_identity().host_id + "）");
}

// A lease admits without a PIN only when the hello is signed with the key the
// lease names: the client signs with the lease's identity, not its own.
TEST_F(SessionTest, LeaseSignedHelloIsAcceptedByOurHost) {
  const auto authority = *wevi_zivara::e2ee::Ed25519Keypair::generate();
  backend_->bound_account = "acct-42";
  backend_->authority_pubkey_hex = authority.public_key_hex();
  backend_->accept_trusted = false;
  start();
  const wevi_zivara::e2ee::HostIdentityKeypair device(*wevi_zivara::e2ee::Ed25519Keypair::generate());
  const wevi_zivara::e2ee::HostIdentityKeypair other(*wevi_zivara::e2ee::Ed25519Keypair::generate());
  struct Case {
    const char* name;
    const wevi_zivara::e2ee::HostIdentityKeypair& signer;  // the lease names `device`
    bool admitted;
  } cases[] = {
      {"signed with another key", other, false},
      // Last: its welcome leaves a reconnect ticket behind.
      {"signed with the lease's key", device, true},
  };
  for (const auto& k : cases) {
    auto ctx = context();
    ctx.lease = host::signed_lease(authority, "acct-42", device.public_key_hex(), ctx.clock->unix_millis());
    ctx.lease_identity = k.signer;
    auto c = connect(std::nullopt, std::move(ctx));
    if (k.admitted) {
      ASSERT_TRUE(c.has_value()) << k.name << ": " << c.error();
      EXPECT_EQ((*c)->identity.host_id, backend_->host_identity().host_id);
      (*c)->disconnect();
    } else {
      ASSERT_FALSE(c.has_value()) << k.name;
      EXPECT_EQ(c.error(), cl::text::kNobodyToAsk) << k.name;
    }
  }
}

TEST_F(SessionTest, KickedSessionKeepsTheReasonClearsTicketsAndFailsWaiters) {
  backend_->accept_trusted = false;
  ask_trust_ = true;  // so that the welcome brings a ticket
  start();
  auto c = connect(*backend_->pin);
  ASSERT_TRUE(c.has_value()) << c.error();
  auto client = *c;
  const auto host_id = client->identity.host_id;
  ASSERT_TRUE(cl::lookup_cached_reconnect_ticket("hid:" + host_id));
  backend_->kick_epoch++;
  ASSERT_TRUE(eventually([&] { return !client->is_connected(); }));
  EXPECT_TRUE(client->was_kicked());
  EXPECT_EQ(client->kicked_by_host_reason(), "kicked_by_host_user: 被控端用户已主动断开本次远程连接");
  EXPECT_FALSE(cl::lookup_cached_reconnect_ticket("hid:" + host_id));
  EXPECT_FALSE(cl::lookup_cached_reconnect_ticket("ep:" + address()));
  auto r = runtime_.run(client->call_rpc(WrpRpcRequest(ListTargets{}), 5));
  EXPECT_EQ(r.error(), cl::text::kPeerDisconnected);
}

// Input still queued when the controller disconnects (behind a pointer
// packet, which always queues) reaches the host, in order, ahead of the Close.
TEST_F(SessionTest, DisconnectStillSendsTheInputQueuedBeforeIt) {
  using wevi_proto::wire::WrpInputPacket;
  backend_->set_targets({target("t")});
  start();
  auto c = connect(*backend_->pin);
  ASSERT_TRUE(c.has_value()) << c.error();
  auto client = *c;
  constexpr int kTexts = 40;
  ASSERT_TRUE(client->send_input_now(WrpInputPacket::Pointer{false, 0, 10, 20}).has_value());
  for (int i = 0; i < kTexts; ++i) ASSERT_TRUE(client->send_text_commit("t" + std::to_string(i)).has_value());
  client->disconnect();
  EXPECT_TRUE(client->wait_for_close_sent(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] { return backend_->inputs().size() >= kTexts + 1; })) << backend_->inputs().size();
  const auto got = backend_->inputs();
  ASSERT_EQ(got.size(), std::size_t{kTexts + 1});
  EXPECT_TRUE(got[0].get<WrpInputPacket::Pointer>());
  for (int i = 0; i < kTexts; ++i) {
    const auto* t = got[static_cast<std::size_t>(i) + 1].get<WrpInputPacket::TextCommit>();
    ASSERT_TRUE(t) << i;
    EXPECT_EQ(t->text, "t" + std::to_string(i));
  }
}

// The close completes only once the host has closed its side, so a host slow
// to take input has taken all of it by then. A controller that closes its
// socket at once, with the host's answers unread, resets the connection: the
// host's next write fails and it ends without the records it had not read.
TEST_F(SessionTest, DisconnectCompletesOnlyAfterTheHostTookTheInputQueuedBeforeIt) {
  backend_->set_targets({target("t")});
  backend_->set_input_delay(5ms);
  start();
  auto c = connect(*backend_->pin);
  ASSERT_TRUE(c.has_value()) << c.error();
  auto client = *c;
  constexpr int kTexts = 20;
  for (int i = 0; i < kTexts; ++i) ASSERT_TRUE(client->send_text_commit("t" + std::to_string(i)).has_value());
  client->disconnect();
  ASSERT_TRUE(client->wait_for_close_sent(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(backend_->inputs().size(), std::size_t{kTexts});
}

TEST_F(SessionTest, ThousandConcurrentCallsFromEightThreadsEachGetTheirReply) {
  backend_->set_targets({target("t")});
  start();
  auto c = connect(*backend_->pin);
  ASSERT_TRUE(c.has_value()) << c.error();
  auto client = *c;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      std::vector<std::future<std::expected<wevi_proto::WrpRpcMessage, std::string>>> calls;
      for (int i = 0; i < 125; ++i) calls.push_back(runtime_.start(client->call_rpc(WrpRpcRequest(ListTargets{}), 30)));
      for (auto& f : calls) {
        auto r = f.get();
        if (r && r->get<wevi_proto::event::TargetsSnapshot>()) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1000);
  EXPECT_EQ(client->pending_calls(), 0u);
  client->disconnect();
}

}  // namespace
}  // namespace wevi_test::client
