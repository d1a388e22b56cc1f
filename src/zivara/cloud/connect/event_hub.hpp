#pragma once
// Tasks whose outcomes arrive as events in completion order, each of which
// can be cancelled alone; everything still running is cancelled, and every
// outcome delivered but not taken is destroyed, when the hub is dropped. The
// race and its direct stage wait on one hub each, so dropping a stage (or
// the whole race) closes the connections its tasks hold.
//
// Every task runs on the hub's executor, and the hub must be used from that
// executor only (a strand or a single-threaded context).
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>

namespace wevi_zivara::cloud {

template <class E>
class EventHub {
 public:
  using Id = std::uint64_t;
  // A task's outcome; none when it ended by an exception.
  using Outcome = std::optional<E>;

  explicit EventHub(asio::any_io_executor ex) : state_(std::make_shared<State>(ex)) {}
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;
  ~EventHub() { cancel_all(); }

  Id spawn(asio::awaitable<E> task) {
    const Id id = ++last_id_;
    auto& signal = state_->signals.emplace_back();
    running_.insert(id);
    asio::co_spawn(state_->ex, run(state_, id, std::move(task)),
                   asio::bind_cancellation_slot(signal.slot(), asio::detached));
    signal_of_[id] = &signal;
    return id;
  }

  // The task is cancelled and its outcome, should it still arrive, dropped.
  void cancel(Id id) {
    if (!running_.erase(id)) return;
    if (auto it = signal_of_.find(id); it != signal_of_.end()) it->second->emit(asio::cancellation_type::terminal);
  }

  bool running(Id id) const { return running_.contains(id); }
  bool idle() const { return running_.empty(); }

  // The next outcome of a task still counted as running; none when there is
  // none, or when the wait itself was cancelled.
  asio::awaitable<std::optional<std::pair<Id, Outcome>>> next() {
    while (!running_.empty()) {
      auto [ec, id, outcome] =
          co_await state_->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      if (!running_.erase(id)) continue;
      co_return std::optional<std::pair<Id, Outcome>>(std::in_place, id, std::move(outcome));
    }
    co_return std::nullopt;
  }

  void cancel_all() {
    if (!state_ || state_->closed) return;
    state_->closed = true;
    for (auto& s : state_->signals) s.emit(asio::cancellation_type::terminal);
    state_->channel.reset();
    running_.clear();
  }

 private:
  struct State {
    explicit State(asio::any_io_executor e) : ex(e), channel(e, 16) {}
    asio::any_io_executor ex;
    asio::experimental::channel<void(std::error_code, Id, Outcome)> channel;
    std::list<asio::cancellation_signal> signals;  // kept for the hub's life: tasks hold their slots
    bool closed = false;
  };

  static asio::awaitable<void> run(std::shared_ptr<State> state, Id id, asio::awaitable<E> task) {
    Outcome outcome;
    try {
      outcome.emplace(co_await std::move(task));
    } catch (...) {
      outcome.reset();
    }
    if (state->closed) co_return;
    // Waits for room; a cancelled task's send fails and its outcome is destroyed here.
    co_await state->channel.async_send(std::error_code{}, id, std::move(outcome),
                                       asio::experimental::as_tuple(asio::use_awaitable));
  }

  std::shared_ptr<State> state_;
  std::set<Id> running_;
  std::map<Id, asio::cancellation_signal*> signal_of_;
  Id last_id_ = 0;
};

}  // namespace wevi_zivara::cloud
