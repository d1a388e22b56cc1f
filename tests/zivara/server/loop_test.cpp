#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "proto/wire/input_packet.hpp"
#include "server_fixture.hpp"
#include "zivara/e2ee/half_cipher.hpp"
#include "zivara/server/limits.hpp"
#include "zivara/server/sender.hpp"
#include "zivara/ws/frame.hpp"

namespace {

using namespace wevi_test::host;
using namespace std::chrono_literals;
using testing::_;
using wevi_proto::WrpRpcRequest;
namespace ev = wevi_proto::event;
namespace wsop = wevi_zivara::ws::opcode;

// The session answers a Ping: it is alive and has run a pass since.
bool alive(TestController& c) {
  const std::uint8_t payload[] = {1, 2, 3};
  if (!c.send_frame(wsop::ping, payload)) return false;
  auto f = c.read_frame();
  return f && std::holds_alternative<wevi_zivara::ws::WsPong>(*f);
}

class LoopTest : public ServerFixture {
 protected:
  // Sends request `n`, whose blocking job (a credential check) takes `d`.
  bool send_slow_request(TestController& c, std::chrono::milliseconds d, std::uint64_t n) {
    EXPECT_CALL(*backend_, verify_terminal_lock_credential(_, _, _)).WillOnce([d](auto, auto, bool) {
      std::this_thread::sleep_for(d);  // the slow job
      return true;
    });
    return c.send_request(WrpRpcRequest(wevi_proto::request::VerifyTerminalAccess{"display-0", "123456", false}), n);
  }
};

TEST_F(LoopTest, ClearTrafficClosesTheSession) {
  start();
  const std::string text = "{}";
  // A text frame before the key exchange.
  TestController a;
  ASSERT_TRUE(a.connect_and_upgrade(port_));
  ASSERT_TRUE(a.send_frame(wsop::text, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  EXPECT_TRUE(a.closed_within(30s));
  // The host's own accept frame form.
  TestController b;
  ASSERT_TRUE(b.connect_and_upgrade(port_));
  std::array<std::uint8_t, 34> wrong{0x7E, 0x02};
  ASSERT_TRUE(b.send_frame(wsop::binary, wrong));
  EXPECT_TRUE(b.closed_within(30s));
  // A text frame after it.
  auto c = connected();
  ASSERT_TRUE(c->send_frame(wsop::text, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  EXPECT_TRUE(c->closed_within(30s));
}

TEST_F(LoopTest, RequestsWithoutANumberGetRepliesWithoutOne) {
  start();
  auto c = admitted();
  ASSERT_TRUE(c->send_text_sealed(R"({"method":"list_targets","req_id":-3})"));
  auto r = c->receive();
  ASSERT_TRUE(r.message) << r.text;
  EXPECT_NE(r.message->get<ev::TargetsSnapshot>(), nullptr);
  EXPECT_FALSE(r.req_id.has_value());
  EXPECT_TRUE(r.text.starts_with(R"({"event":)")) << r.text;
  ASSERT_TRUE(c->send_text_sealed("not json"));
  auto bad = c->receive();
  ASSERT_TRUE(bad.message);
  EXPECT_EQ(bad.message->get<ev::Error>()->code, "bad_request");
  EXPECT_TRUE(alive(*c));
}

// A request that holds the session for a slow blocking job (here a credential check of
// 3 s): the loop reads nothing meanwhile, but unsolicited Pongs keep the controller,
// whose silence limit is 5.5 s, from taking the session for dead.
TEST_F(LoopTest, BusySessionSendsPongsUntilItsReply) {
  start();
  auto c = admitted();
  ASSERT_TRUE(send_slow_request(*c, 3s, 5));
  int pongs = 0;
  for (;;) {
    auto f = c->read_frame();
    ASSERT_TRUE(f) << "the reply never came";
    if (std::holds_alternative<wevi_zivara::ws::WsPong>(*f)) {
      ++pongs;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<wevi_zivara::ws::WsBinary>(*f));
    break;  // the sealed reply
  }
  EXPECT_GE(pongs, 1);
  EXPECT_TRUE(alive(*c));
}

// The reader answers what it read in its own turn and the loop what comes
// from elsewhere; requests written back to back, a bad one among them, are
// still answered once each and in their order, also past the bytes the loop
// writes itself in one go (64 replies of about 8 KiB).
TEST_F(LoopTest, PipelinedRequestsAreAnsweredOnceEachInOrder) {
  std::vector<wevi_proto::ZivaraTargetSummary> targets;
  for (int i = 0; i < 50; ++i) {
    wevi_proto::ZivaraTargetSummary t;
    t.id = "display-" + std::to_string(i);
    t.name = std::string(64, 'n');
    targets.push_back(std::move(t));
  }
  backend_->set_targets(targets);
  start();
  auto c = admitted();
  constexpr std::uint64_t kRequests = 64;
  for (std::uint64_t n = 1; n <= kRequests; ++n) {
    ASSERT_TRUE(c->send_request(WrpRpcRequest(wevi_proto::request::ListTargets{}), n));
    if (n == kRequests / 2) {
      ASSERT_TRUE(c->send_text_sealed("not json"));
    }
  }
  for (std::uint64_t n = 1; n <= kRequests; ++n) {
    auto r = c->receive();
    ASSERT_TRUE(r.message) << r.text;
    EXPECT_EQ(r.req_id, n) << r.text;
    const auto* snapshot = r.message->get<ev::TargetsSnapshot>();
    ASSERT_NE(snapshot, nullptr) << r.text;
    EXPECT_EQ(snapshot->targets.size(), targets.size());
    if (n != kRequests / 2) continue;
    auto bad = c->receive();
    ASSERT_TRUE(bad.message) << bad.text;
    ASSERT_NE(bad.message->get<ev::Error>(), nullptr) << bad.text;
    EXPECT_FALSE(bad.req_id.has_value());
  }
  EXPECT_TRUE(alive(*c));
}

// Records are opened wherever the frame code leaves them: a request whole or
// in fragments (a Pong from the controller between them changes nothing), and
// an input packet right behind it in the same write; each gets its answer.
TEST_F(LoopTest, RecordsAreOpenedWholeOrReassembled) {
  wevi_proto::ZivaraTargetSummary target;
  target.id = "display-0";
  backend_->set_targets({target});  // input goes to a target
  start();
  auto c = admitted();
  const auto input = wevi_proto::wire::WrpInputPacket(wevi_proto::wire::WrpInputPacket::Pointer{}).encode();
  const auto frame = [](std::uint8_t opcode, std::span<const std::uint8_t> payload, bool fin) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(wevi_zivara::ws::append_ws_frame(out, opcode, payload, true));
    if (!fin) out[0] &= 0x7F;
    return out;
  };
  struct Case {
    const char* what;
    std::size_t pieces;
    bool pong_between;
  };
  const Case cases[] = {{"whole", 1, false},
                        {"two fragments", 2, false},
                        {"five fragments", 5, false},
                        {"fragments around a Pong", 3, true}};
  std::uint64_t n = 1;
  std::uint32_t acks = 0;
  for (const auto& k : cases) {
    const auto text = wevi_proto::serialize_call(WrpRpcRequest(wevi_proto::request::ListTargets{}), ++n);
    const auto request = c->seal(wevi_zivara::e2ee::kRecordKindJson,
                                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const auto packet = c->seal(wevi_zivara::e2ee::kRecordKindPacket, input);
    ASSERT_TRUE(request && packet) << k.what;
    std::vector<std::uint8_t> wire;
    const std::span<const std::uint8_t> record(*request);
    const std::size_t step = (record.size() + k.pieces - 1) / k.pieces;
    for (std::size_t at = 0, i = 0; at < record.size(); at += step, ++i) {
      const auto piece = record.subspan(at, std::min(step, record.size() - at));
      const bool last = at + step >= record.size();
      auto f = frame(i == 0 ? wsop::binary : wsop::continuation, piece, last);
      wire.insert(wire.end(), f.begin(), f.end());
      if (k.pong_between && i == 0) {
        auto pong = frame(wsop::pong, std::span<const std::uint8_t>(), true);
        wire.insert(wire.end(), pong.begin(), pong.end());
      }
    }
    auto f = frame(wsop::binary, *packet, true);
    wire.insert(wire.end(), f.begin(), f.end());
    ASSERT_TRUE(c->send_raw(wire)) << k.what;
    auto r = c->receive();
    ASSERT_TRUE(r.message) << k.what << ": " << r.text;
    EXPECT_NE(r.message->get<ev::TargetsSnapshot>(), nullptr) << k.what << ": " << r.text;
    EXPECT_EQ(r.req_id, n) << k.what;
    auto ack = c->packet_of(0x09);
    ASSERT_TRUE(ack && ack->size() == 8) << k.what;
    EXPECT_EQ((*ack)[1], ++acks) << k.what;
    EXPECT_EQ((*ack)[5], 1) << k.what;
  }
  EXPECT_TRUE(alive(*c));
}

// A request that reaches the session while an earlier one waits for its
// blocking job is answered after it, not beside it.
TEST_F(LoopTest, RequestBehindASlowOneIsAnsweredAfterIt) {
  start();
  auto c = admitted();
  ASSERT_TRUE(send_slow_request(*c, 500ms, 5));
  ASSERT_TRUE(c->send_request(WrpRpcRequest(wevi_proto::request::ListTargets{}), 6));
  auto slow = c->receive();
  ASSERT_TRUE(slow.message) << slow.text;
  EXPECT_EQ(slow.req_id, 5u) << slow.text;
  auto quick = c->receive();
  ASSERT_TRUE(quick.message) << quick.text;
  EXPECT_EQ(quick.req_id, 6u) << quick.text;
  EXPECT_NE(quick.message->get<ev::TargetsSnapshot>(), nullptr) << quick.text;
}

// A controller that sends its last records and ends the connection at once
// (an older one, a crashing one, a script): every record the host received
// before the end is handled, in order, before the session ends. The host is
// idle when they come, or busy in a request whose answer then finds the
// connection ended (after a reset that write fails before the host reads
// them: the failed sender is seen first). Only records that reached the
// host's socket before the end count: before a reset the controller waits
// until the host has acknowledged them.
TEST_F(LoopTest, RecordsReceivedBeforeThePeersEndAreHandledInOrder) {
  wevi_proto::ZivaraTargetSummary target;
  target.id = "display-0";
  backend_->set_targets({target});  // input goes to a target
  start();
  std::atomic<int> ended{0};
  EXPECT_CALL(*backend_, on_controller_disconnected(_)).WillRepeatedly([&](auto) { ++ended; });
  enum class End { close_frame_and_fin, fin, socket_closed, reset };
  struct Case {
    const char* what;
    End end;
    bool busy;
  };
  const Case cases[] = {{"Close frame and FIN, host idle", End::close_frame_and_fin, false},
                        {"FIN, host idle", End::fin, false},
                        {"socket closed, host idle", End::socket_closed, false},
                        {"reset, host idle", End::reset, false},
                        {"Close frame and FIN, host busy", End::close_frame_and_fin, true},
                        {"FIN, host busy", End::fin, true},
                        {"socket closed, host busy", End::socket_closed, true},
                        {"reset, host busy", End::reset, true}};
  constexpr std::int32_t kInputs = 50;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const int ended_before = ended.load();
    const auto inputs_before = backend_->inputs().size();
    auto c = admitted();
    // The busy request's blocking job holds until the records and the end are sent.
    std::promise<void> release;
    struct Release {
      std::promise<void>& p;
      bool done = false;
      void operator()() {
        if (!std::exchange(done, true)) p.set_value();
      }
      ~Release() { (*this)(); }
    } release_job{release};
    if (k.busy) {
      std::atomic<bool> entered{false};
      EXPECT_CALL(*backend_, verify_terminal_lock_credential(_, _, _))
          .WillOnce([&entered, held = release.get_future().share()](auto, auto, bool) {
            entered = true;
            held.wait();
            return true;
          });
      ASSERT_TRUE(
          c->send_request(WrpRpcRequest(wevi_proto::request::VerifyTerminalAccess{"display-0", "123456", false}), 2));
      ASSERT_TRUE(eventually([&] { return entered.load(); }));
    }
    std::vector<std::uint8_t> wire;
    for (std::int32_t i = 0; i < kInputs; ++i) {
      const auto input = wevi_proto::wire::WrpInputPacket(wevi_proto::wire::WrpInputPacket::Pointer{false, 0, i, 0});
      const auto sealed = c->seal(wevi_zivara::e2ee::kRecordKindPacket, input.encode());
      ASSERT_TRUE(sealed);
      ASSERT_TRUE(wevi_zivara::ws::append_ws_frame(wire, wsop::binary, *sealed, true));
    }
    if (k.end == End::close_frame_and_fin)
      ASSERT_TRUE(wevi_zivara::ws::append_ws_frame(wire, wsop::close, std::span<const std::uint8_t>(), true));
    ASSERT_TRUE(c->send_raw(wire));
    switch (k.end) {
      case End::close_frame_and_fin:
      case End::fin:
        c->end_sending();
        break;
      case End::socket_closed:
        c->close_connection();
        break;
      case End::reset:
        // A reset drops what still waits in the controller's send queue (held
        // back while the busy request's bytes are unacknowledged): only what
        // reached the host counts.
        ASSERT_TRUE(c->sent_all_within(30s));
        c->reset_connection();
        break;
    }
    release_job();
    ASSERT_TRUE(eventually([&] { return ended.load() == ended_before + 1; }));
    const auto inputs = backend_->inputs();
    ASSERT_EQ(inputs.size(), inputs_before + kInputs);
    for (std::int32_t i = 0; i < kInputs; ++i) {
      const auto* p = inputs[inputs_before + i].get<wevi_proto::wire::WrpInputPacket::Pointer>();
      ASSERT_NE(p, nullptr) << i;
      EXPECT_EQ(p->x_or_dx, i);
    }
  }
}

// An arm that throws ends its session's loop; the reader that ran the pass
// for it reads on without touching the loop (the address sanitizer sees any
// use of it), and the host goes on serving.
TEST_F(LoopTest, ArmThatThrowsLeavesTheHostServing) {
  start();
  auto c = admitted();
  std::atomic<bool> thrown{false};
  EXPECT_CALL(*backend_, list_targets())
      .WillOnce([&]() -> std::vector<wevi_proto::ZivaraTargetSummary> {
        thrown = true;
        throw std::runtime_error("arm failed");
      })
      .WillRepeatedly(testing::Return(std::vector<wevi_proto::ZivaraTargetSummary>{}));
  ASSERT_TRUE(c->send_request(WrpRpcRequest(wevi_proto::request::ListTargets{}), 2));
  ASSERT_TRUE(eventually([&] { return thrown.load(); }));
  // More bytes for the reader after the loop is gone.
  for (std::uint64_t n = 3; n < 6; ++n) (void)c->send_request(WrpRpcRequest(wevi_proto::request::ListTargets{}), n);
  auto d = admitted();
  ASSERT_TRUE(d->send_request(WrpRpcRequest(wevi_proto::request::ListTargets{}), 2));
  auto r = d->receive();
  ASSERT_TRUE(r.message) << r.text;
  EXPECT_EQ(r.req_id, 2u);
  EXPECT_NE(r.message->get<ev::TargetsSnapshot>(), nullptr) << r.text;
}

// A reply written directly by the loop while the host's socket buffer (4 MiB
// asked, twice that granted) is mostly full from the one before, to a
// controller that reads slowly: the socket takes part of it, the sender
// finishes it before the reply queued after it, and all arrive whole and in
// order.
TEST_F(LoopTest, ReplyTheSocketTakesInPartArrivesWholeBeforeTheNext) {
  start();
  auto c = admitted(4096);
  std::vector<wevi_proto::ZivaraTargetSummary> many;
  for (int i = 0; i < 26'000; ++i) {  // about 4 MiB of JSON a reply
    wevi_proto::ZivaraTargetSummary t;
    t.id = "display-" + std::to_string(i);
    t.name = std::string(64, 'n');
    t.status = "online";
    many.push_back(std::move(t));
  }
  std::atomic<int> listed{0};
  EXPECT_CALL(*backend_, list_targets()).WillRepeatedly([&] {
    ++listed;
    return many;
  });
  ASSERT_TRUE(c->send_request(WrpRpcRequest(wevi_proto::request::ListTargets{}), 2));
  ASSERT_TRUE(eventually([&] { return listed.load() == 1; }));
  ASSERT_TRUE(c->send_request(WrpRpcRequest(wevi_proto::request::ListTargets{}), 3));
  ASSERT_TRUE(c->send_text_sealed("not json"));
  for (std::uint64_t n = 2; n <= 3; ++n) {
    auto r = c->receive();
    ASSERT_TRUE(r.message) << r.text.substr(0, 200);
    EXPECT_EQ(r.req_id, n);
    const auto* t = r.message->get<ev::TargetsSnapshot>();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->targets.size(), many.size());
    EXPECT_EQ(t->targets.back().id, "display-25999");
  }
  auto next = c->receive();
  ASSERT_TRUE(next.message) << next.text;
  EXPECT_NE(next.message->get<ev::Error>(), nullptr) << next.text;
  EXPECT_TRUE(alive(*c));
}

// Writes `bytes` to `fd` (non-blocking) from its own thread until all are out. `blocked`
// turns true once a write has waited 500 ms: the peer stopped reading.
class BlockingWriter {
 public:
  BlockingWriter(int fd, std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
    thread_ = std::thread([this, fd] {
      std::size_t at = 0;
      while (at < bytes_.size() && !stop_.load()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 500) == 0) {
          blocked_ = true;
          continue;
        }
        const ssize_t n = ::send(fd, bytes_.data() + at, bytes_.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
          at += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
          break;
      }
      done_ = at == bytes_.size();
    });
  }
  ~BlockingWriter() {
    stop_ = true;
    thread_.join();
  }
  bool blocked() const { return blocked_.load(); }
  bool done() const { return done_.load(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::atomic<bool> blocked_{false}, done_{false}, stop_{false};
  std::thread thread_;
};

// A controller that pipelines requests without reading: replies past the host's send
// backlog limit (the host stops reading then), and behind them more requests than the
// host's receive buffer holds (the controller's writes stall). Then it reads: once the
// backlog is written the host reads the requests waiting in its socket without being
// woken by new data, and every reply arrives, in order, within a generous deadline.
TEST_F(LoopTest, HostThatStoppedReadingForItsBacklogReadsOnOnceItIsWritten) {
  std::vector<wevi_proto::ZivaraTargetSummary> targets;
  for (int i = 0; i < 50; ++i) {  // about 8 KiB of JSON a reply
    wevi_proto::ZivaraTargetSummary t;
    t.id = "display-" + std::to_string(i);
    t.name = std::string(64, 'n');
    targets.push_back(std::move(t));
  }
  backend_->set_targets(targets);
  start();
  auto c = admitted(4096);
  // About 48 MB of replies (the limit and the sockets' buffers), then 24 MB of requests
  // answered by a short error each.
  constexpr std::uint64_t kListings = 6'000, kJunk = 1'500;
  static_assert(kListings * 8'000 > wevi_zivara::server::kMaxQueuedControlBytes + (12u << 20));
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t n = 1; n <= kListings; ++n)
    ASSERT_TRUE(c->append_request(bytes, WrpRpcRequest(wevi_proto::request::ListTargets{}), n));
  const std::string junk(16'000, 'j');
  for (std::uint64_t n = 0; n < kJunk; ++n) {
    auto sealed = c->seal(wevi_zivara::e2ee::kRecordKindJson,
                          std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(wevi_zivara::ws::append_ws_frame(bytes, wsop::binary, *sealed, true));
  }
  BlockingWriter writer(c->native_socket(), std::move(bytes));
  ASSERT_TRUE(eventually([&] { return writer.blocked() || writer.done(); }, 60s));
  EXPECT_FALSE(writer.done()) << "the host read everything: the test did not fill its buffers";
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  };
  for (std::uint64_t n = 1; n <= kListings; ++n) {
    ASSERT_GT(left().count(), 0) << "only " << n - 1 << " of " << kListings << " listings in time";
    auto r = c->receive(left());
    ASSERT_TRUE(r.message) << n << ": " << r.text.substr(0, 200);
    ASSERT_EQ(r.req_id, n);
    ASSERT_NE(r.message->get<ev::TargetsSnapshot>(), nullptr) << r.text.substr(0, 200);
  }
  for (std::uint64_t n = 0; n < kJunk; ++n) {
    ASSERT_GT(left().count(), 0) << "only " << n << " of " << kJunk << " errors in time";
    auto r = c->receive(left());
    ASSERT_TRUE(r.message) << n << ": " << r.text.substr(0, 200);
    ASSERT_NE(r.message->get<ev::Error>(), nullptr) << r.text.substr(0, 200);
  }
  EXPECT_TRUE(writer.done());
  EXPECT_TRUE(alive(*c));
}

class PreAuthLimitTest : public ServerFixture {
 protected:
  PreAuthLimitTest() { clock_ = &manual_; }
  wevi_zivara::rt::ManualClock manual_;
};

TEST_F(PreAuthLimitTest, EightSecondsWithoutCredentialsStrictly) {
  backend_->pin.reset();
  start();
  auto c = connected();
  manual_.advance(8s);
  EXPECT_TRUE(alive(*c));
  manual_.advance(1ms);
  EXPECT_TRUE(c->closed_within(30s));
}

// After a hello that lacked the PIN, the controller may still send it.
TEST_F(PreAuthLimitTest, ThirtySixSecondsWhileAPinCanComplete) {
  start();
  auto c = connected();
  c->send_request(wevi_proto::WrpRpcRequest(c->hello(std::nullopt)), 1);
  auto refused = c->receive();
  ASSERT_TRUE(refused.message && refused.message->get<ev::Error>()) << refused.text;
  EXPECT_EQ(refused.message->get<ev::Error>()->code, "pin_or_token_required");
  manual_.advance(36s);
  EXPECT_TRUE(alive(*c));
  manual_.advance(1ms);
  EXPECT_TRUE(c->closed_within(30s));
}

// A controller that upgraded and sent no request, whether it began or
// finished its key exchange or not (Pings do not count), is not coming, PIN
// or not.
TEST_F(PreAuthLimitTest, EightSecondsWithoutAHelloWhateverTheCredentials) {
  for (const bool pin : {true, false})
    for (const bool key_exchange : {false, true}) {
      SCOPED_TRACE(std::string(pin ? "with a PIN" : "without credentials") +
                   (key_exchange ? ", after the key exchange" : ", before the key exchange"));
      if (!pin) backend_->pin.reset();
      if (!stop_) start();
      TestController c;
      ASSERT_TRUE(c.connect_and_upgrade(port_));
      if (key_exchange) ASSERT_TRUE(c.handshake());
      ASSERT_TRUE(alive(c));  // the session runs: its time counts from before the clock moves
      manual_.advance(8s);
      EXPECT_TRUE(alive(c));
      manual_.advance(1ms);
      EXPECT_TRUE(c.closed_within(30s));
    }
}

TEST_F(PreAuthLimitTest, ApprovalAt29SecondsIsInTimeAt31TooLate) {
  backend_->manual_approval = true;
  start();
  EXPECT_CALL(*backend_, on_controller_connected(_, _, _, _, _)).Times(1);
  EXPECT_CALL(*backend_, on_controller_disconnected(_)).Times(1);
  auto c = connected();
  ASSERT_TRUE(c->send_request(WrpRpcRequest(c->hello(std::nullopt, false)), 1));
  ASSERT_TRUE(eventually([&] { return backend_->open_approvals().size() == 1; }));
  manual_.advance(29s);
  ASSERT_TRUE(alive(*c));
  ASSERT_TRUE(backend_->decide(backend_->open_approvals().at(0), true));
  auto w = c->receive();
  ASSERT_TRUE(w.message) << w.text;
  EXPECT_NE(w.message->get<ev::Welcome>(), nullptr) << w.text;
  EXPECT_FALSE(w.req_id.has_value());

  auto late = connected();
  ASSERT_TRUE(late->send_request(WrpRpcRequest(late->hello(std::nullopt, false)), 1));
  ASSERT_TRUE(eventually([&] { return backend_->open_approvals().size() == 1; }));
  const auto id = backend_->open_approvals().at(0);
  manual_.advance(31s);
  auto e = late->receive();
  ASSERT_TRUE(e.message) << e.text;
  ASSERT_NE(e.message->get<ev::Error>(), nullptr) << e.text;
  EXPECT_EQ(e.message->get<ev::Error>()->message, "被控端超时未确认本次远控申请");
  EXPECT_TRUE(late->closed_within(30s));
  EXPECT_FALSE(backend_->decide(id, true));  // the prompt was withdrawn
  c.reset();
}

TEST_F(PreAuthLimitTest, RejectionSendsTheErrorThenCloses) {
  backend_->manual_approval = true;
  start();
  auto c = connected();
  auto h = c->hello(std::nullopt, true);
  ASSERT_TRUE(c->send_request(WrpRpcRequest(h), 1));
  auto pending = c->receive();
  ASSERT_TRUE(pending.message && pending.message->get<ev::AuthPending>()) << pending.text;
  ASSERT_TRUE(backend_->decide(pending.message->get<ev::AuthPending>()->request_id, false));
  auto e = c->receive();
  ASSERT_TRUE(e.message && e.message->get<ev::Error>()) << e.text;
  EXPECT_EQ(e.message->get<ev::Error>()->code, "manual_rejected");
  EXPECT_TRUE(c->closed_within(30s));
}

class ExitTest : public ServerFixture {};

// Connect and disconnect callbacks come once each, whatever ends the session.
TEST_F(ExitTest, CallbacksOnceOnEveryExit) {
  struct Case {
    const char* name;
    // Ends the session; `gone` turns 1 with the disconnect callback.
    std::function<void(TestController&, const std::atomic<int>& gone)> end;
    bool kicked_event = false;
    // The host's limit on a write without progress, and the controller's
    // receive buffer (0: the system's).
    std::chrono::nanoseconds write_stall_limit = wevi_zivara::server::kWriteStallLimit;
    int receive_buffer = 0;
  } cases[] = {
      {"controller close", [](TestController& c, auto&) { c.send_frame(wsop::close, {}); }},
      {"kick", [&](TestController&, auto&) { ++backend_->kick_epoch; }, true},
      {"stop", [&](TestController&, auto&) { stop_->send(true); }},
      {"sender death",
       // The controller never reads while its requests' replies fill the
       // socket buffers, until the host's writes make no progress.
       [](TestController& c, const std::atomic<int>& gone) {
         for (std::uint64_t n = 10; gone.load() == 0 && n < 2'000'000; ++n)
           if (!c.send_request(WrpRpcRequest(wevi_proto::request::ListTargets{}), n)) break;
       },
       false, 1s, 4096},
      {"framing error",
       [](TestController& c, auto&) {
         const std::uint8_t reserved_opcode[] = {0x83, 0x80, 0, 0, 0, 0};
         c.send_raw(reserved_opcode);
       }},
      {"connection reset",
       [](TestController& c, auto&) {
         c.send_request(WrpRpcRequest(wevi_proto::request::ListTargets{}), 9);
         c.reset_connection();
       }},
  };
  for (auto& k : cases) {
    write_stall_limit_ = k.write_stall_limit;
    start();  // a listener per case: "stop" ends its own
    testing::Mock::VerifyAndClearExpectations(backend_.get());
    std::string sid;
    EXPECT_CALL(*backend_, on_controller_connected(_, _, _, _, _))
        .WillOnce([&](std::string_view s, auto, auto, auto, auto) { sid = s; });
    std::atomic<int> gone{0};
    EXPECT_CALL(*backend_, on_controller_disconnected(_)).WillOnce([&](std::string_view s) {
      EXPECT_EQ(s, sid);
      ++gone;
    });
    auto c = admitted(k.receive_buffer);
    k.end(*c, gone);
    if (k.kicked_event) {
      auto r = c->receive();
      ASSERT_TRUE(r.message) << k.name;
      auto* kick = r.message->get<ev::SessionKicked>();
      ASSERT_NE(kick, nullptr) << k.name;
      EXPECT_EQ(kick->reason_code, "kicked_by_host_user");
    }
    EXPECT_TRUE(eventually([&] { return gone.load() == 1; })) << k.name;
    EXPECT_TRUE(c->closed_within(30s)) << k.name;
    EXPECT_EQ(gone.load(), 1) << k.name;
  }
}

// The files a session staged go with it, also when a framing error ends it.
TEST_F(ExitTest, FramingErrorRemovesThePartFiles) {
  namespace rq = wevi_proto::request;
  start();
  auto c = admitted();
  c->send_request(WrpRpcRequest(rq::UploadPackageInit{"up-1", "display-0", "a.apk", 6, std::string(64, 'd'), false,
                                                      std::nullopt, std::nullopt, false}),
                  2);
  auto r = c->receive();
  ASSERT_TRUE(r.message && r.message->get<ev::UploadReady>()) << r.text;
  c->send_request(WrpRpcRequest(rq::UploadPackageChunk{"up-1", 0, "YWJj"}), 3);
  r = c->receive();
  ASSERT_TRUE(r.message && r.message->get<ev::UploadAck>()) << r.text;
  auto part_files = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(backend_->staging_dir(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      n += it->path().filename().string().starts_with("part-");
    return n;
  };
  ASSERT_EQ(part_files(), 1u);
  const std::uint8_t reserved_opcode[] = {0x83, 0x80, 0, 0, 0, 0};
  ASSERT_TRUE(c->send_raw(reserved_opcode));
  EXPECT_TRUE(c->closed_within(30s));
  EXPECT_TRUE(eventually([&] { return part_files() == 0; }));
}

TEST_F(ExitTest, StopEndsSessionsAndKickSkipsUnauthenticatedOnes) {
  start();
  EXPECT_CALL(*backend_, on_controller_disconnected(_)).Times(1);
  auto authed = admitted();
  auto waiting = connected();
  ++backend_->kick_epoch;
  auto k = authed->receive();
  ASSERT_TRUE(k.message && k.message->get<ev::SessionKicked>());
  auto w = waiting->receive();
  EXPECT_TRUE(w.closed);  // no session_kicked before authentication
  EXPECT_FALSE(w.message.has_value());

  auto later = connected();
  stop_->send(true);
  EXPECT_TRUE(later->closed_within(30s));
}

TEST_F(ExitTest, PreAuthMessagesOver64KiBEndTheSessionBeforeThePayload) {
  start();
  auto c = connected();
  // The header of a 70,000-byte binary frame and only a few payload bytes.
  std::vector<std::uint8_t> head = {0x82, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70, 1, 2, 3, 4, 9, 9, 9};
  ASSERT_TRUE(c->send_raw(head));
  EXPECT_TRUE(c->closed_within(30s));
  // Authenticated, the same size is fine.
  auto a = admitted();
  std::string big = R"({"method":"list_targets","req_id":5)" + std::string(70'000, ' ') + "}";
  ASSERT_TRUE(a->send_text_sealed(big));
  auto r = a->receive();
  ASSERT_TRUE(r.message) << r.text;
  EXPECT_NE(r.message->get<ev::TargetsSnapshot>(), nullptr);
}

// The bound before authentication holds for a message however it is cut: a hello sealed
// into a record of exactly 64 KiB is served in any number of fragments, one byte more ends
// the session unanswered. All fragments go in one write, so the host finds them together.
TEST_F(ExitTest, PreAuthMessageBoundCountsEveryFragment) {
  start();
  constexpr std::size_t kBound = wevi_zivara::server::kMaxPreAuthMessage;
  const std::size_t fragment_counts[] = {1, 2, 3, 4, 5, 8, 16, 64, 255, 256};
  int source = 20;
  for (const std::size_t pieces : fragment_counts) {
    for (const std::size_t record_size : {kBound, kBound + 1}) {
      const std::string what = std::to_string(pieces) + " fragments, " + std::to_string(record_size) + " bytes";
      // Each case from an address of its own: the refused ones do not count against the next.
      auto c = connected("127.0.0." + std::to_string(source++));
      std::string text = WrpRpcRequest(c->hello(*backend_->pin)).to_text();
      ASSERT_LT(text.size() + wevi_zivara::e2ee::kRecordOverhead, record_size) << what;
      text.resize(record_size - wevi_zivara::e2ee::kRecordOverhead, ' ');  // blanks after the value
      const auto record = c->seal(wevi_zivara::e2ee::kRecordKindJson,
                                  std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      ASSERT_TRUE(record) << what;
      ASSERT_EQ(record->size(), record_size) << what;
      std::vector<std::uint8_t> wire;
      const std::span<const std::uint8_t> whole(*record);
      // `pieces` fragments whose sizes differ by one byte at most.
      for (std::size_t i = 0, at = 0; i < pieces; ++i) {
        const std::size_t size = whole.size() / pieces + (i < whole.size() % pieces ? 1 : 0);
        std::vector<std::uint8_t> f;
        ASSERT_TRUE(wevi_zivara::ws::append_ws_frame(f, i == 0 ? wsop::binary : wsop::continuation,
                                                     whole.subspan(at, size), true));
        if (i + 1 < pieces) f[0] &= 0x7F;  // not the final fragment
        wire.insert(wire.end(), f.begin(), f.end());
        at += size;
      }
      // A refused message may end the session while it is still being written.
      (void)c->send_raw(wire);
      auto r = c->receive();
      if (record_size <= kBound) {
        ASSERT_TRUE(r.message) << what << ": " << r.text;
        EXPECT_NE(r.message->get<ev::Welcome>(), nullptr) << what << ": " << r.text;
      } else {
        EXPECT_TRUE(r.closed) << what << ": " << r.text;
        EXPECT_FALSE(r.message.has_value()) << what << ": " << r.text;
      }
    }
  }
}

TEST_F(ExitTest, EightParallelWrongBindingsFromOneSourceReachTheCheckAtMostFiveTimes) {
  start();
  EXPECT_CALL(*backend_, verify_pin_channel_bound(_, _)).Times(testing::AtMost(5));
  std::vector<std::unique_ptr<TestController>> cs;
  for (int i = 0; i < 8; ++i) cs.push_back(connected("127.0.0.3"));
  for (auto& c : cs) ASSERT_TRUE(c->send_request(WrpRpcRequest(c->hello("999999")), 1));
  int refused = 0;
  for (auto& c : cs) {
    auto r = c->receive();
    ASSERT_TRUE(r.message) << r.text;
    auto* e = r.message->get<ev::Error>();
    ASSERT_NE(e, nullptr) << r.text;
    refused += e->code == "rate_limited";
  }
  EXPECT_GE(refused, 3);
}

class ConnectionCapTest : public ServerFixture {};

// Eight idle connections from eight addresses hold every permit (accepted in
// the order they connected); a ninth from another address takes the oldest
// one's, which is closed at once.
TEST_F(ConnectionCapTest, NinthIdleConnectionTakesTheOldestOnesPermit) {
  start();
  using Steady = std::chrono::steady_clock;
  std::vector<std::unique_ptr<TestController>> idle;
  const auto began = Steady::now();
  for (int i = 2; i <= 9; ++i) {
    idle.push_back(std::make_unique<TestController>());
    ASSERT_TRUE(idle.back()->connect(port_, "127.0.0." + std::to_string(i)));
  }
  auto ninth = std::make_unique<TestController>();
  ASSERT_TRUE(ninth->connect(port_, "127.0.0.10"));
  EXPECT_TRUE(idle.front()->closed_within(30s));
  // Closed at once: the others still hold their upgrade time.
  EXPECT_LT(Steady::now() - began, wevi_zivara::server::kUpgradeLimit);
  idle.front() = std::move(ninth);
  for (auto& c : idle) EXPECT_TRUE(c->open_now());
  // The eight close when their 3 s upgrade time is over.
  for (auto& c : idle) {
    EXPECT_TRUE(c->closed_within(30s));
    const auto after = Steady::now() - began;
    EXPECT_GE(after, wevi_zivara::server::kUpgradeLimit);
    EXPECT_LT(after, wevi_zivara::server::kUpgradeLimit + 10s);  // slack for a busy machine
  }
  // Their permits are back: a new connection upgrades.
  TestController fresh;
  EXPECT_TRUE(fresh.connect_and_upgrade(port_, "127.0.0.3"));
}

TEST_F(ConnectionCapTest, PerSourceCapsOnUpgradesAndUnauthenticatedSessions) {
  start();
  // Three upgrades in progress from one source: one of them is closed.
  std::vector<std::unique_ptr<TestController>> begun;
  for (int i = 0; i < 3; ++i) {
    begun.push_back(std::make_unique<TestController>());
    ASSERT_TRUE(begun.back()->connect(port_, "127.0.0.5"));
    ASSERT_TRUE(begun.back()->begin_upgrade());
  }
  auto open_count = [&] { return std::count_if(begun.begin(), begun.end(), [](auto& c) { return c->open_now(); }); };
  ASSERT_TRUE(eventually([&] { return open_count() == 2; })) << "a third upgrade from the source";
  for (auto& c : begun) {
    if (c->open_now()) {
      EXPECT_TRUE(c->upgrade());
    }
  }

  std::vector<std::unique_ptr<TestController>> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(std::make_unique<TestController>());
    ASSERT_TRUE(held.back()->connect_and_upgrade(port_, "127.0.0.5"));
  }
  TestController ninth;
  ASSERT_TRUE(ninth.connect(port_, "127.0.0.5"));
  EXPECT_FALSE(ninth.upgrade()) << "eight unauthenticated sessions already";
  TestController other;
  EXPECT_TRUE(other.connect_and_upgrade(port_, "127.0.0.6"));
}

// A controller's connect race: several connections from one address, the
// upgrade sent on one of them only (here the last), the others silent.
TEST_F(ConnectionCapTest, SilentConnectionsOfAConnectRaceLeaveTheUpgradeToTheOneThatSpeaks) {
  start();
  std::vector<std::unique_ptr<TestController>> race;
  for (int i = 0; i < 8; ++i) {
    race.push_back(std::make_unique<TestController>());
    ASSERT_TRUE(race.back()->connect(port_, "127.0.0.7"));
  }
  auto& winner = *race.back();
  ASSERT_TRUE(winner.upgrade()) << "the connection that spoke was dropped";
  for (std::size_t i = 0; i + 1 < race.size(); ++i) race[i]->reset_connection();
  ASSERT_TRUE(winner.handshake());
  winner.send_request(WrpRpcRequest(winner.hello(*backend_->pin)), 1);
  auto r = winner.receive();
  EXPECT_TRUE(r.message && r.message->get<ev::Welcome>()) << r.text;
}

}  // namespace
