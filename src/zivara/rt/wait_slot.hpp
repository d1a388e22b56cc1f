#pragma once
// One coroutine's wait for a wake-up that any thread may give: the light
// core of the one-shot channel, the queue and the watch. A wake-up given while nobody
// waits is kept for the next wait (one at most), so a waiter re-checks its
// condition after every wake-up and loses none.
//
// The waiting coroutine is parked in the slot itself, not in a channel: the
// waker takes it out and defers it to the waiter's executor, so a wake-up
// given on a thread of the waiter's runtime runs the waiter there after the
// waker's current handler, with no other thread woken and no lock but the
// short one below.
//
// Every slot of one execution context shares that context's lock and is
// known to its `WaitService`: when the context shuts down, the service
// destroys the parked waits (their coroutines are never resumed), and a
// slot that outlives the context wakes nobody. A parked wait also ends when
// its coroutine is cancelled; the coroutine then sees its cancellation at
// its next wait.
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/defer.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace wevi_zivara::rt {

namespace wait_detail {

// A parked completion handler, type-erased.
struct Parked {
  virtual ~Parked() = default;
  // Defers the handler, `self` (this object), to its own executor.
  virtual void resume(std::unique_ptr<Parked> self) = 0;
  std::unique_ptr<Parked> next_buried;  // the list `bury` keeps
};

// Destroys a parked handler that was never run, unless this thread is inside
// a slot's locked section: there it is kept until the section has ended. An
// executor that has shut down (a strand, while its context ends) destroys
// what it is handed at once, inside the hand-over; the handler's coroutine
// frame may own slots, whose destructors take the same lock.
void bury(std::unique_ptr<Parked> p) noexcept;

// The handler on its way to its executor: it runs there, or, destroyed
// unrun, is buried.
template <class P>
struct Resumer {
  std::unique_ptr<P> parked;
  explicit Resumer(std::unique_ptr<P> p) : parked(std::move(p)) {}
  Resumer(Resumer&&) noexcept = default;
  Resumer& operator=(Resumer&&) noexcept = default;
  ~Resumer() {
    if (parked) bury(std::move(parked));
  }
  void operator()() {
    const std::unique_ptr<P> p = std::move(parked);
    std::move(p->handler)();
  }
};

template <class Handler>
struct ParkedHandler final : Parked {
  explicit ParkedHandler(Handler h) : handler(std::move(h)) {}
  void resume(std::unique_ptr<Parked> self) override {
    // Tracking work: a wake from another thread lets the handler run and its
    // context end at once, and this copy (a strand's) must not outlive it.
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    std::unique_ptr<ParkedHandler> me(static_cast<ParkedHandler*>(self.release()));
    asio::defer(ex, Resumer<ParkedHandler>(std::move(me)));
  }
  Handler handler;
};

class Registry;

}  // namespace wait_detail

class WaitSlot {
 public:
  explicit WaitSlot(const asio::any_io_executor& ex);
  ~WaitSlot();
  // Whether the runtime the slot was made on has stopped or shut down: its
  // coroutines are being destroyed, and waking one would run it after its
  // frame is gone.
  bool runtime_stopped() const;
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;

  // Wakes the parked wait, or keeps the wake-up for the next one.
  void wake();
  // Ends the parked wait and every later one at once, as cancelled.
  void close();
  // Whether the last wait ended by its coroutine's cancellation (cleared) or
  // by `close`.
  bool take_cancelled();
  // Returns at once when a wake-up is kept (taking it), else parks until one.
  asio::awaitable<void> wait() {
    if (take_kept()) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          auto cancel = asio::get_associated_cancellation_slot(handler);
          auto parked = std::make_unique<wait_detail::ParkedHandler<decltype(handler)>>(std::move(handler));
          if (cancel.is_connected()) cancel.template emplace<CancelWait>(this);
          park(std::move(parked));
        },
        asio::use_awaitable);
  }

 private:
  friend class wait_detail::Registry;
  struct CancelWait {
    WaitSlot* slot;
    void operator()(asio::cancellation_type) { slot->end_parked_by_cancel(); }
  };
  bool take_kept();
  // Parks `p`, or resumes it at once when a wake-up is kept.
  void park(std::unique_ptr<wait_detail::Parked> p);
  // Resumes the parked wait as cancelled, keeping nothing when none is parked.
  void end_parked_by_cancel();
  // Hands `p` to its executor.
  static void resume(std::unique_ptr<wait_detail::Parked> p);

  // The context, not the executor: a slot may outlive its context (a blocking
  // job's state ends on a pool thread), and a strand destroyed then would
  // reach its service, gone with the context.
  asio::io_context* io_ = nullptr;
  std::shared_ptr<wait_detail::Registry> registry_;
  // Guarded by the registry's lock.
  std::unique_ptr<wait_detail::Parked> parked_;
  bool kept_ = false;
  bool cancelled_ = false;
  bool closed_ = false;
  WaitSlot* prev_ = nullptr;
  WaitSlot* next_ = nullptr;
};

// The registry of one execution context's parked waits, destroyed with them
// when the context shuts down.
class WaitService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaitService(asio::execution_context& ctx);
  std::shared_ptr<wait_detail::Registry> registry() const { return registry_; }

 private:
  void shutdown() override;
  std::shared_ptr<wait_detail::Registry> registry_;
};

}  // namespace wevi_zivara::rt
