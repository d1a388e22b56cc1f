#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "zivara/rt/blocking.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/coro_support.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/resolve.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/task_set.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/rt/watch.hpp"

using namespace wevi_zivara::rt;
using namespace std::chrono_literals;

using wevi_test::run_coro;

namespace {

// A latch that a blocking-pool job waits on, so tests decide when it ends.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
  }
};

}  // namespace

TEST(Watch, ReceiverSeesChangesAndStopsWhenSenderVanishes) {
  run_coro([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<int>(0);
    auto ex = co_await asio::this_coro::executor;
    std::vector<int> seen;
    bool loop_ended = false;
    asio::co_spawn(
        ex,
        [&, rx = rx]() mutable -> asio::awaitable<void> {
          while (co_await rx.changed()) seen.push_back(rx.borrow());
          loop_ended = true;
        },
        asio::detached);
    co_await sleep_for(1ms);
    tx.send(1);
    co_await sleep_for(1ms);
    tx.send(2);
    co_await sleep_for(1ms);
    {
      auto gone = std::move(tx);
    }  // the sender vanishes
    co_await sleep_for(1ms);
    EXPECT_TRUE(loop_ended);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(rx.borrow(), 2);
    // Once gone, changed() keeps answering false at once (no busy wait).
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_FALSE(rx.sender_alive());
  });
}

TEST(Watch, SendFromAnotherThreadWakesTheReceiver) {
  run_coro([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<std::string>("a");
    std::thread t([&tx] { tx.send("b"); });
    bool changed = co_await rx.changed();
    t.join();
    EXPECT_TRUE(changed);
    EXPECT_EQ(rx.borrow(), "b");
  });
}

TEST(Watch, WaitingReceiverCanBeTimedOut) {
  run_coro([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<int>(0);
    auto r = co_await with_timeout(rx.changed(), 5ms);
    EXPECT_FALSE(r.has_value());
    tx.send(7);
    EXPECT_TRUE(co_await rx.changed());
  });
}

// A race of two waits, both woken in one turn, the other's first: the other side wins and
// cancels this one, whose wake-up is already on its way. The change it was woken for is
// still unseen afterwards (a closing session's stop, sent as a timer it was raced against
// fired, was lost that way, and the task it should have stopped ran on for good).
TEST(Watch, AChangeWokenIntoARaceTheOtherSideWonStaysForTheNextWait) {
  run_coro([]() -> asio::awaitable<void> {
    using namespace wevi_zivara::rt::race_operators;
    auto [tx, rx] = make_watch<int>(0);
    auto [other_tx, other_rx] = make_watch<int>(0);
    auto wake_both = [&, other_rx = other_rx]() mutable -> asio::awaitable<bool> {
      // The first side is parked by now: the sides start in order.
      asio::post(co_await asio::this_coro::executor, [&] {
        other_tx.send(1);
        tx.send(1);
      });
      co_return co_await other_rx.changed();
    };
    const auto first = co_await (rx.changed() || wake_both());
    EXPECT_EQ(first.index(), 1u);
    const auto again = co_await with_timeout(rx.changed(), 1s);
    CO_ASSERT(again.has_value());
    EXPECT_TRUE(*again);
    EXPECT_EQ(rx.borrow(), 1);
  });
}

TEST(Watch, ASendAfterTheWaitingReceiversContextEndedWakesNobody) {
  auto [tx, rx] = make_watch<int>(0);
  {
    asio::io_context io;
    asio::co_spawn(
        io, [](WatchReceiver<int>* r) -> asio::awaitable<void> { (void)co_await r->changed(); }(&rx), asio::detached);
    while (io.poll() > 0) {
    }
  }  // the context ends with the wait parked; the receiver and its wake-up outlive it
  tx.send(1);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 1);
}

TEST(TaskSet, OutcomesArriveInCompletionOrderAndDropCancels) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto cancelled = std::make_shared<int>(0);
    {
      TaskSet<int> set(ex);
      auto task = [](std::shared_ptr<int> cancelled, int v, std::chrono::milliseconds d) -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) ++*cancelled;
        co_return v;
      };
      set.spawn(task(cancelled, 1, 30ms));
      set.spawn(task(cancelled, 2, 1ms));
      set.spawn(task(cancelled, 3, 10h));
      auto first = co_await set.next();
      CO_ASSERT(first && *first);
      EXPECT_EQ(**first, 2);
      auto second = co_await set.next();
      CO_ASSERT(second && *second);
      EXPECT_EQ(**second, 1);
    }  // dropping the set cancels the 10-hour task
    co_await sleep_for(1ms);
    EXPECT_EQ(*cancelled, 1);
  });
}

TEST(TaskSet, TaskEndingWithAnExceptionDeliversAnEmptyOutcome) {
  run_coro([]() -> asio::awaitable<void> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn([]() -> asio::awaitable<int> {
      throw std::runtime_error("x");
      co_return 0;
    }());
    auto o = co_await set.next();
    CO_ASSERT(o.has_value());
    EXPECT_FALSE(o->has_value());
    EXPECT_FALSE((co_await set.next()).has_value());
  });
}

// The loop is late (a loaded machine): a task's end and a deadline on
// `next()` have both passed when it looks, the task's first. The outcome
// reaches the waiting `next()` after the timer has won and cancelled it, so
// that answer is dropped; the outcome stays for the next call instead of
// going with it. (A dial racing its endpoints lost its winning connection
// this way and waited out its whole budget.)
TEST(TaskSet, AnOutcomeTakenByAWaitThatTheDeadlineCutShortStaysForTheNext) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskSet<int> set(ex);
    set.spawn([]() -> asio::awaitable<int> {
      co_await sleep_for(20ms);
      co_return 7;
    }());
    co_await asio::post(ex, asio::use_awaitable);  // the task has armed its timer
    // Not a wait for anything: it holds the loop past both times.
    asio::post(ex, [] { std::this_thread::sleep_for(100ms); });
    auto timed = co_await with_timeout(set.next(), 20ms);
    std::optional<TaskSet<int>::Outcome> outcome = timed ? std::move(*timed) : co_await set.next();
    CO_ASSERT(outcome && *outcome);
    EXPECT_EQ(**outcome, 7);
    EXPECT_EQ(set.outstanding(), 0u);
    EXPECT_FALSE(co_await set.next());
  });
}

// A program that ends while a set's owner and one of its tasks still wait (a command line
// giving up on a connect whose dials are still out). Here the other task stops the context as
// it ends, so the owner's wake-up stays in the strand's ready queue; the waiting task's
// unwinding, queued behind it as the context shuts its timers down, is destroyed first (a
// shut-down strand destroys its waiting queue before its ready one). The set, destroyed with
// the owner after that, must not cancel the gone task's wait: its cancellation handler points
// into the frame already freed (the sanitizer build reports it).
TEST(TaskSet, ASetOutlivingItsTasksFrameAtTheContextsEndCancelsNothing) {
  std::vector<std::string> gone;
  struct Mark {
    std::vector<std::string>& gone;
    std::string name;
    ~Mark() { gone.push_back(name); }
  };
  {
    asio::io_context io(1);
    asio::co_spawn(
        asio::make_strand(io),
        [](asio::io_context& io, std::vector<std::string>& gone) -> asio::awaitable<void> {
          Mark mark{gone, "owner"};
          TaskSet<int> set(co_await asio::this_coro::executor);
          set.spawn([](std::vector<std::string>& gone) -> asio::awaitable<int> {
            Mark mark{gone, "waiting task"};
            asio::steady_timer t(co_await asio::this_coro::executor, 10h);
            co_await t.async_wait(asio::use_awaitable);
            co_return 1;
          }(gone));
          set.spawn([](asio::io_context& io) -> asio::awaitable<int> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            io.stop();
            co_return 2;
          }(io));
          (void)co_await set.next();
          ADD_FAILURE() << "the owner ran after the context stopped";
        }(io, gone),
        asio::detached);
    io.run();
    ASSERT_TRUE(gone.empty());
  }
  EXPECT_EQ(gone, (std::vector<std::string>{"waiting task", "owner"}));
}

TEST(BlockingPool, TimedOutCallerResumesWhileTheJobStillRuns) {
  BlockingPool pool(1);
  auto gate = std::make_shared<Gate>();
  run_coro([&]() -> asio::awaitable<void> {
    auto job = [gate] {
      gate->wait();
      return 5;
    };
    auto op = run_blocking(pool, std::move(job));
    auto r = co_await with_timeout(std::move(op), 5ms);
    EXPECT_FALSE(r.has_value());
    gate->release();
    auto ok = co_await run_blocking(pool, [] { return 6; });
    CO_ASSERT(ok.has_value());
    EXPECT_EQ(*ok, 6);
  });
}

// A job that holds the pool until the test lets it end.
struct HeldJob {
  struct Flags {
    std::atomic<bool> started{false};
    std::atomic<bool> go{false};
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<Flags> flags = std::make_shared<Flags>();
  int operator()() const {
    flags->started.store(true);
    while (!flags->go.load()) std::this_thread::yield();
    return 1;
  }
};

asio::awaitable<void> wait_for_held_job(BlockingPool& pool, HeldJob job) {
  const auto flags = job.flags;
  co_await run_blocking(pool, std::move(job));
  flags->finished.store(true);
}

// A job that ends while its caller's context is being destroyed wakes
// nobody: the wait goes with the context. (The wake-up once reached the
// context's channel after its shutdown had taken the waiters, and could
// reach a context that was gone.)
TEST(BlockingPool, JobEndingWhileItsContextIsDestroyed) {
  BlockingPool pool(2);
  for (int round = 0; round < 300; ++round) {
    HeldJob job;
    const auto flags = job.flags;
    {
      asio::io_context ctx;
      if (round % 2 == 0) {
        asio::co_spawn(ctx, wait_for_held_job(pool, job), asio::detached);
      } else {
        asio::co_spawn(asio::make_strand(ctx), wait_for_held_job(pool, job), asio::detached);
      }
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!flags->started.load() && std::chrono::steady_clock::now() < deadline) ctx.run_one_for(1ms);
      ASSERT_TRUE(flags->started.load()) << "round " << round;
      flags->go.store(true);  // the job ends and wakes its caller while the context goes
    }
    EXPECT_FALSE(flags->finished.load()) << "round " << round;
  }
}

// A job that ends after the context of a caller on a strand is gone leaves
// nothing of that strand to destroy: its service went with the context. (The
// job's state held the strand, and its last share went on the pool thread.)
TEST(BlockingPool, JobEndingAfterItsCallersStrandIsGone) {
  for (int round = 0; round < 20; ++round) {
    HeldJob job;
    const auto flags = job.flags;
    {
      BlockingPool pool(1);
      {
        asio::io_context ctx;
        asio::co_spawn(asio::make_strand(ctx), wait_for_held_job(pool, job), asio::detached);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!flags->started.load() && std::chrono::steady_clock::now() < deadline) ctx.run_one_for(1ms);
        ASSERT_TRUE(flags->started.load()) << "round " << round;
      }
      flags->go.store(true);
    }  // the pool's thread, on which the job's state went, is joined
    EXPECT_FALSE(flags->finished.load()) << "round " << round;
  }
}

TEST(Resolve, LiteralsAndBadTexts) {
  run_coro([]() -> asio::awaitable<void> {
    auto r = co_await resolve_host_port("127.0.0.1:9000", 5s);
    CO_ASSERT(r);
    CO_ASSERT((r->size()) == (1u));
    EXPECT_EQ((*r)[0], asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9000));
    auto v6 = co_await resolve_host_port("[::1]:443", 5s);
    CO_ASSERT(v6);
    EXPECT_EQ((*v6)[0].address(), asio::ip::make_address("::1"));
    auto noport = co_await resolve_host_port("localhost", 5s);
    CO_ASSERT(!(noport));
    EXPECT_EQ(noport.error().kind, IoErrorKind::invalid_input);
    auto badport = co_await resolve_host_port("localhost:70000", 5s);
    CO_ASSERT(!(badport));
    EXPECT_EQ(badport.error().kind, IoErrorKind::invalid_input);
  });
}

TEST(Resolve, LookupStuckInThePoolTimesOut) {
  BlockingPool pool(1);
  auto gate = std::make_shared<Gate>();
  run_coro([&]() -> asio::awaitable<void> {
    // Occupy the pool's one thread so the lookup cannot start.
    asio::post(pool.executor(), [gate] { gate->wait(); });
    auto r = co_await resolve_host_port("localhost:80", 5ms, pool);
    gate->release();
    CO_ASSERT(!(r));
    EXPECT_EQ(r.error().kind, IoErrorKind::timed_out);
    EXPECT_EQ(r.error().message, "DNS lookup timed out");
  });
}

// A resolver that hangs (a name server that never answers) holds lookup
// threads for seconds; an address needs none of them.
TEST(Resolve, AnAddressIsAnsweredWhileEveryLookupThreadIsHeld) {
  BlockingPool pool(1);
  auto gate = std::make_shared<Gate>();
  run_coro([&]() -> asio::awaitable<void> {
    asio::post(pool.executor(), [gate] { gate->wait(); });
    for (const char* literal : {"198.18.0.7:3478", "[2001:db8::5]:3478"}) {
      auto r = co_await resolve_host_port(literal, 5ms, pool);
      EXPECT_TRUE(r) << literal;
      if (r) EXPECT_EQ(r->size(), 1u) << literal;
    }
    auto name = co_await resolve_host_port("stun.example.test:3478", 5ms, pool);
    gate->release();
    CO_ASSERT(!(name));
    EXPECT_EQ(name.error().kind, IoErrorKind::timed_out);
  });
}

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  ManualClock c;
  auto t0 = c.now();
  auto w0 = c.unix_millis();
  c.advance(120s);
  EXPECT_EQ(c.now() - t0, 120s);
  EXPECT_EQ(c.unix_millis() - w0, 120000u);
}

namespace {
std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}
}  // namespace

TEST(SpawnDetached, InsideARuntimeBecomesATaskOnThatRuntime) {
  asio::io_context io;
  std::thread::id ran_on;
  std::string name_seen;
  asio::post(io, [&] {
    // Coroutine lambdas take their state as parameters: captures die with
    // the closure, before the coroutine runs.
    auto service = [](std::thread::id* id, std::string* name) -> asio::awaitable<void> {
      *id = std::this_thread::get_id();
      *name = thread_name();
      co_return;
    };
    wevi_zivara::spawn_detached("wevi-portmap", service(&ran_on, &name_seen));
  });
  const std::string before = thread_name();
  run_in_this_thread(io);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(name_seen, before);  // no thread of its own, name unused
}

TEST(SpawnDetached, OutsideARuntimeGetsANamedThreadThatEnds) {
  ASSERT_FALSE(current_runtime().has_value());
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::string name;
    std::thread::id id;
    bool in_runtime = false;
    bool done = false;
  };
  auto seen = std::make_shared<Seen>();
  auto service = [](std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
    co_await sleep_for(1ms);  // the thread's own runtime drives timers
    std::lock_guard l(seen->m);
    seen->name = thread_name();
    seen->id = std::this_thread::get_id();
    seen->in_runtime = current_runtime().has_value();
    seen->done = true;
    seen->cv.notify_all();
  };
  wevi_zivara::spawn_detached("wevi-portmap", service(seen));
  std::unique_lock l(seen->m);
  seen->cv.wait(l, [&] { return seen->done; });
  EXPECT_EQ(seen->name, "wevi-portmap");
  EXPECT_NE(seen->id, std::this_thread::get_id());
  EXPECT_TRUE(seen->in_runtime);
  l.unlock();
  // The thread ends once its service returns: /proc no longer lists it.
  for (;;) {
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(e.path() / "comm");
      std::string n;
      std::getline(comm, n);
      if (n == "wevi-portmap") found = true;
    }
    if (!found) break;
    std::this_thread::sleep_for(1ms);
  }
  SUCCEED();
}

namespace {

// The voluntary context switches of this process's threads other than `except`
// (a thread that blocks, in a wait or a lock, switches voluntarily).
std::uint64_t voluntary_switches_except(pid_t except) {
  std::uint64_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    if (e.path().filename() == std::to_string(except)) continue;
    std::ifstream status(e.path() / "status");
    constexpr std::string_view kKey = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(kKey)) n += std::stoull(line.substr(kKey.size()));
  }
  return n;
}

// One byte from `fd`, waiting at most 10 s.
std::optional<char> read_byte_within(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  if (::poll(&p, 1, 10'000) != 1 || ::read(fd, &c, 1) != 1) return std::nullopt;
  return c;
}

}  // namespace

TEST(Runtime, ARecordReceivedWakesNoSecondThread) {
  // A byte at a time through a socket pair to a coroutine that echoes it: each
  // round should cost the runtime one sleep in the socket wait, not also a
  // second thread woken to wait in its place while the first handles the byte.
  Runtime rt(2);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The coroutine owns its end: it outlives the test's scope until the runtime goes.
  auto echo = [](asio::local::stream_protocol::socket s) -> asio::awaitable<void> {
    char c = 0;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), kAsTuple);
      if (ec || n == 0) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(&c, 1), kAsTuple);
      if (wec) co_return;
    }
  };
  asio::co_spawn(asio::make_strand(rt.executor()),
                 echo(asio::local::stream_protocol::socket(rt.context(), asio::local::stream_protocol(), fds[0])),
                 asio::detached);
  const int outer = fds[1];
  // The first round lets both threads settle into their waits.
  ASSERT_EQ(::write(outer, "a", 1), 1);
  ASSERT_EQ(read_byte_within(outer), 'a');
  constexpr int kRounds = 200;
  const auto before = voluntary_switches_except(::gettid());
  for (int i = 0; i < kRounds; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    ASSERT_EQ(::write(outer, &c, 1), 1);
    ASSERT_EQ(read_byte_within(outer), c) << "round " << i;
  }
  const auto switches = voluntary_switches_except(::gettid()) - before;
  EXPECT_LT(switches, kRounds * 3 / 2) << switches << " voluntary switches in " << kRounds << " rounds";
  ::close(outer);
}
