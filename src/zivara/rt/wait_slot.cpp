#include "zivara/rt/wait_slot.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include "zivara/rt/executor_context.hpp"

namespace wevi_zivara::rt {

namespace wait_detail {

// One lock for all slots of a context, so that the shutdown and the slots
// never take two locks in opposite orders. Parked slots are linked here.
class Registry {
 public:
  std::mutex mutex;
  WaitSlot* parked_head = nullptr;
  std::atomic<bool> shut_down{false};

  void link(WaitSlot* s) {
    s->prev_ = nullptr;
    s->next_ = parked_head;
    if (parked_head) parked_head->prev_ = s;
    parked_head = s;
  }
  void unlink(WaitSlot* s) {
    if (s->prev_) s->prev_->next_ = s->next_;
    if (s->next_) s->next_->prev_ = s->prev_;
    if (parked_head == s) parked_head = s->next_;
    s->prev_ = s->next_ = nullptr;
  }
  // The parked wait of `s`, taken out.
  std::unique_ptr<Parked> take(WaitSlot* s) {
    if (!s->parked_) return nullptr;
    unlink(s);
    return std::move(s->parked_);
  }
  void shutdown() {
    std::vector<std::unique_ptr<Parked>> dropped;
    {
      std::lock_guard lock(mutex);
      shut_down.store(true, std::memory_order_release);
      while (parked_head) dropped.push_back(take(parked_head));
    }
    // Destroyed outside the lock: the coroutines' frames go with them, and
    // their destructors may use other slots of this context.
  }
};

namespace {

// Per thread: how deep it is in slots' locked sections, and what was buried
// meanwhile.
thread_local int locked_sections = 0;
thread_local std::unique_ptr<Parked> buried;

}  // namespace

void bury(std::unique_ptr<Parked> p) noexcept {
  if (locked_sections == 0) return;  // `p` goes here
  p->next_buried = std::move(buried);
  buried = std::move(p);
}

// Marks a section that hands parked waits on under the registry's lock.
// Declared before the lock, it ends after it: what was buried meanwhile is
// destroyed then, once the lock is let go (the slot itself may go with it,
// so nothing of the slot is used after this).
class LockedSection {
 public:
  LockedSection() { ++locked_sections; }
  LockedSection(const LockedSection&) = delete;
  LockedSection& operator=(const LockedSection&) = delete;
  ~LockedSection() {
    if (--locked_sections != 0) return;
    while (auto p = std::move(buried)) buried = std::move(p->next_buried);
  }
};

}  // namespace wait_detail

namespace {

// The registry of the context behind `ex`. The service lookup takes the
// context's service lock, so each thread keeps the last registry it found;
// a context that shut down (another may reuse its address) is looked up anew.
std::shared_ptr<wait_detail::Registry> registry_of(const asio::any_io_executor& ex) {
  struct Last {
    const asio::execution_context* ctx = nullptr;
    std::weak_ptr<wait_detail::Registry> registry;
  };
  thread_local Last last;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (last.ctx == &ctx)
    if (auto r = last.registry.lock(); r && !r->shut_down.load(std::memory_order_acquire)) return r;
  auto r = asio::use_service<WaitService>(ctx).registry();
  last = Last{&ctx, r};
  return r;
}

}  // namespace

WaitService::WaitService(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), registry_(std::make_shared<wait_detail::Registry>()) {}

void WaitService::shutdown() { registry_->shutdown(); }

WaitSlot::WaitSlot(const asio::any_io_executor& ex) : io_(io_context_of(ex)), registry_(registry_of(ex)) {}

// The shutdown flag first: a context that shut down may be gone already.
bool WaitSlot::runtime_stopped() const {
  return registry_->shut_down.load(std::memory_order_acquire) || (io_ != nullptr && io_->stopped());
}

WaitSlot::~WaitSlot() {
  // A parked wait keeps its slot's owner alive, so none is left here; should
  // one be, it is destroyed unresumed.
  std::unique_ptr<wait_detail::Parked> left;
  std::lock_guard lock(registry_->mutex);
  left = registry_->take(this);
}

// A wait taken out is handed to its executor before the lock is let go: the
// context's shutdown takes the same lock, so it never ends (and the context
// never goes) between the two, and a wake-up given from another thread never
// reaches a context that is gone. Deferring queues the handler, or, on an
// executor that has shut down, destroys it at once: it is buried then, and
// destroyed once the lock is let go (the section's end).
void WaitSlot::wake() {
  const wait_detail::LockedSection section;
  std::lock_guard lock(registry_->mutex);
  if (auto p = registry_->take(this))
    resume(std::move(p));
  else
    kept_ = true;
}

void WaitSlot::end_parked_by_cancel() {
  const wait_detail::LockedSection section;
  std::lock_guard lock(registry_->mutex);
  if (auto p = registry_->take(this)) {
    cancelled_ = true;
    resume(std::move(p));
  }
}

void WaitSlot::close() {
  const wait_detail::LockedSection section;
  std::lock_guard lock(registry_->mutex);
  closed_ = true;
  if (auto p = registry_->take(this)) resume(std::move(p));
}

void WaitSlot::resume(std::unique_ptr<wait_detail::Parked> p) {
  wait_detail::Parked& parked = *p;
  parked.resume(std::move(p));
}

bool WaitSlot::take_cancelled() {
  std::lock_guard lock(registry_->mutex);
  return std::exchange(cancelled_, false) || closed_;
}

bool WaitSlot::take_kept() {
  std::lock_guard lock(registry_->mutex);
  const bool kept = kept_;
  kept_ = false;
  return kept;
}

void WaitSlot::park(std::unique_ptr<wait_detail::Parked> p) {
  {
    std::lock_guard lock(registry_->mutex);
    // A shut-down context drops the wait unresumed (`p` goes at the end).
    if (registry_->shut_down) return;
    cancelled_ = false;  // a cancellation that ended an earlier wait is not this one's
    if (!kept_ && !closed_) {
      parked_ = std::move(p);
      registry_->link(this);
      return;
    }
    kept_ = false;
  }
  resume(std::move(p));
}

}  // namespace wevi_zivara::rt
