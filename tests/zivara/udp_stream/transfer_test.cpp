// Two real drivers, our controller's connect and our acceptor behind our
// multiplexer, over loopback through a shim that drops, duplicates,
// reorders and delays: bulk data both ways, closing right after the last
// write, and the handle's error and end-of-stream rules.
#include <gtest/gtest.h>

#include "zivara/udp_stream/driver.hpp"
#include "zivara/udp_stream/stream_fixture.hpp"

namespace us = wevi_zivara::udp_stream;
namespace rt = wevi_zivara::rt;
using namespace wevi_test::ustream;

namespace {

struct Link {
  TestLoop loop{2};
  HostSide host{loop.ex()};
  std::optional<Shim> shim;
  explicit Link(Shim::Options o) {
    if (host.mux) shim.emplace(host.addr(), o);
  }
  // A connected pair: the controller's handle and the host's.
  std::pair<std::shared_ptr<us::UdpReliableStream>, std::shared_ptr<us::UdpReliableStream>> open() {
    auto c = loop.run(us::connect_udp_reliable_stream(shim->addr(), 10s));
    if (!c) return {};
    auto h = loop.run(host.accepted->pop());
    if (!h) return {};
    return {*c, h->stream};
  }
};

TEST(Transfer, SixtyFourMiBEachWayThroughLossReorderingAndDuplication) {
  Link link({.loss = 0.05, .dup = 0.02, .reorder = 0.05, .delay = 500us, .seed = 3});
  ASSERT_TRUE(link.host.mux);
  auto [c, h] = link.open();
  ASSERT_TRUE(c && h);
  constexpr std::size_t kTotal = 64u << 20;
  auto w1 = asio::co_spawn(link.loop.io(), write_pattern(*c, kTotal, 1), asio::use_future);
  auto w2 = asio::co_spawn(link.loop.io(), write_pattern(*h, kTotal, 2), asio::use_future);
  auto r1 = asio::co_spawn(link.loop.io(), read_pattern(*h, kTotal, 1), asio::use_future);
  auto r2 = asio::co_spawn(link.loop.io(), read_pattern(*c, kTotal, 2, false), asio::use_future);
  const auto crec = c->record(), hrec = h->record();
  // The controller's side is released right after its last write (and its
  // reading); the host still gets everything, then the end of the stream.
  ASSERT_TRUE(w1.get());
  EXPECT_EQ(r2.get(), "");
  link.loop.call([&] { c.reset(); });
  ASSERT_TRUE(w2.get());
  EXPECT_EQ(r1.get(), "");
  link.loop.call([&] { h.reset(); });
  EXPECT_GT(link.shim->dropped(), 1000u);
  EXPECT_TRUE(eventually([&] { return driver_done(crec) && driver_done(hrec); }, 60s));
}

TEST(Transfer, ShortStreamsReleasedAfterTheLastWriteDeliverAndEnd) {
  Link link({.loss = 0.05, .dup = 0.02, .reorder = 0.05, .delay = 200us, .seed = 11});
  ASSERT_TRUE(link.host.mux);
  std::vector<us::SharedRecord> records;
  for (int i = 0; i < 200; ++i) {
    auto [c, h] = link.open();
    ASSERT_TRUE(c && h) << i;
    const std::size_t n = 1 + static_cast<std::size_t>(i) * 997 % 20000;
    records.push_back(c->record());
    records.push_back(h->record());
    auto got = asio::co_spawn(link.loop.io(), read_pattern(*h, n, static_cast<std::uint8_t>(i)), asio::use_future);
    ASSERT_TRUE(link.loop.run(write_pattern(*c, n, static_cast<std::uint8_t>(i))));
    link.loop.call([&] { c.reset(); });
    ASSERT_EQ(got.get(), "") << i;  // everything, then the end of the stream
    link.loop.call([&] { h.reset(); });
  }
  for (std::size_t i = 0; i < records.size(); ++i)
    EXPECT_TRUE(eventually([&] { return driver_done(records[i]); }, 60s)) << i;
  EXPECT_TRUE(eventually([&] { return link.host.acceptor->live_streams() == 0; }, 60s));
}

TEST(Transfer, ALocalShutdownEndsTheReaderAtOnceAndDeliversThenEnds) {
  Link link({.loss = 0.05, .dup = 0.02, .reorder = 0.05, .delay = 200us, .seed = 5});
  ASSERT_TRUE(link.host.mux);
  auto [c, h] = link.open();
  ASSERT_TRUE(c && h);
  const auto crec = c->record(), hrec = h->record();
  // The host's reader waits, as a session's does; its writer has just
  // written its last bytes.
  auto waiting = asio::co_spawn(
      link.loop.io(),
      [h = h]() -> asio::awaitable<std::string> {
        us::Bytes buf(16);
        auto r = co_await h->read_some(asio::buffer(buf));
        co_return r ? std::to_string(*r) : r.error().message;
      },
      asio::use_future);
  constexpr std::size_t kLast = 300'000;
  ASSERT_TRUE(link.loop.run(write_pattern(*h, kLast, 7)));
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  link.loop.call([&] { h->shutdown(); });
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the read still waits for the peer";
  EXPECT_EQ(waiting.get(), "0");
  auto refused = link.loop.run([&]() -> asio::awaitable<std::string> {
    us::Bytes b(4, 1);
    auto w = co_await h->write_some(asio::buffer(b));
    co_return w ? "wrote" : std::string(rt::kind_name(w.error().kind)) + ": " + w.error().message;
  });
  EXPECT_EQ(refused, "broken pipe: UDP stream closed");
  // The controller gets everything, then the end, though the host still
  // holds its handle; once it lets go too, both drivers end.
  EXPECT_EQ(link.loop.run(read_pattern(*c, kLast, 7)), "");
  link.loop.call([&] { c.reset(); });
  EXPECT_TRUE(eventually([&] { return driver_done(crec) && driver_done(hrec); }, 20s));
  link.loop.call([&] { h.reset(); });
}

TEST(Handle, ErrorsAndEndOfStream) {
  TestLoop loop;
  auto rec = us::StreamIoShared::create();
  auto signal = std::make_shared<us::WakeSignal>(loop.ex());
  auto h = std::make_shared<us::UdpReliableStream>(ep("127.0.0.1", 9), rec, signal);
  (void)rec->with([](us::StreamIoShared& s) {
    s.read_buf.append(us::Bytes{'a', 'b', 'c'});
    s.error = us::kTimedOutText;
  });
  auto outcome = loop.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    us::Bytes buf(2);
    for (int i = 0; i < 3; ++i) {
      auto r = co_await h->read_some(asio::buffer(buf));
      out.push_back(r ? std::string(buf.begin(), buf.begin() + *r) : r.error().message);
    }
    auto w = co_await h->write_some(asio::buffer(buf));
    out.push_back(w ? "wrote" : std::string(rt::kind_name(w.error().kind)) + ": " + w.error().message);
    co_return out;
  });
  EXPECT_EQ(outcome, (std::vector<std::string>{"ab", "c", us::kTimedOutText,
                                               "connection reset: UDP reliable stream timed out"}));

  // A driver that ended cleanly: reads end, writes are refused.
  auto rec2 = us::StreamIoShared::create();
  auto h2 = std::make_shared<us::UdpReliableStream>(ep("127.0.0.1", 9), rec2, signal);
  (void)rec2->with([](us::StreamIoShared& s) { s.end_of_input = s.driver_done = true; });
  auto ended = loop.run([&]() -> asio::awaitable<std::string> {
    us::Bytes buf(4);
    auto r = co_await h2->read_some(asio::buffer(buf));
    auto w = co_await h2->write_some(asio::buffer(buf));
    co_return std::to_string(r.value_or(99)) + " " + rt::kind_name(w.error().kind) + ": " + w.error().message;
  });
  EXPECT_EQ(ended, "0 broken pipe: UDP stream closed");
  loop.call([&] {
    h.reset();
    h2.reset();
  });
}

TEST(Handle, WriteQueuePushesBackAt512KiB) {
  TestLoop loop;
  auto rec = us::StreamIoShared::create();
  auto signal = std::make_shared<us::WakeSignal>(loop.ex());
  auto h = std::make_shared<us::UdpReliableStream>(ep("127.0.0.1", 9), rec, signal);
  us::Bytes big(600 * 1024, 1);
  auto first = loop.run(h->write_some(asio::buffer(big)));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, us::kWriteQueueLimit);
  auto pending = asio::co_spawn(loop.io(), h->write_some(asio::buffer(big)), asio::use_future);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  // The driver takes segments out and wakes the writer.
  (void)rec->with([](us::StreamIoShared& s) {
    us::Bytes sink(1080);
    s.write_q.take(sink);
    s.wake_writer();
  });
  auto second = pending.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1080u);
  loop.call([&] { h.reset(); });
}

}  // namespace
