#include "zivara/mcp_core/gesture_queue.hpp"

#include <algorithm>
#include <utility>

#include <asio/this_coro.hpp>

namespace wevi_zivara::mcp_core {

struct McpGestureTurn::Lines {
  // One caller in a host's line: woken when the turn is handed to it.
  struct Waiter {
    explicit Waiter(rt::OneshotSender<bool> w) : wake(std::move(w)) {}
    rt::OneshotSender<bool> wake;
    bool granted = false;
  };
  struct Line {
    bool busy = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

  mutable std::mutex mutex;
  std::unordered_map<std::string, Line> by_host;

  // With `mutex` held: hands the host's turn to the first waiter, else idles the line.
  void pass_on_locked(const std::string& host_id) {
    auto it = by_host.find(host_id);
    if (it == by_host.end()) return;
    Line& line = it->second;
    if (line.waiters.empty()) {
      by_host.erase(it);
      return;
    }
    std::shared_ptr<Waiter> next = std::move(line.waiters.front());
    line.waiters.pop_front();
    next->granted = true;
    next->wake.send(true);
  }
};

McpGestureTurn::McpGestureTurn(McpGestureTurn&& o) noexcept
    : lines_(std::move(o.lines_)), host_id_(std::move(o.host_id_)) {}

McpGestureTurn& McpGestureTurn::operator=(McpGestureTurn&& o) noexcept {
  if (this != &o) {
    release();
    lines_ = std::move(o.lines_);
    host_id_ = std::move(o.host_id_);
  }
  return *this;
}

void McpGestureTurn::release() {
  if (!lines_) return;
  {
    std::lock_guard lock(lines_->mutex);
    lines_->pass_on_locked(host_id_);
  }
  lines_.reset();
}

McpGestureQueue::McpGestureQueue() : lines_(std::make_shared<McpGestureTurn::Lines>()) {}

namespace {

// Leaves the line when the waiting call is abandoned; a turn handed over meanwhile is
// passed on.
struct GestureWaitGuard {
  std::shared_ptr<McpGestureTurn::Lines> lines;
  std::string host_id;
  std::shared_ptr<McpGestureTurn::Lines::Waiter> waiter;
  bool done = false;
  ~GestureWaitGuard() {
    if (done) return;
    std::lock_guard lock(lines->mutex);
    if (waiter->granted) {
      lines->pass_on_locked(host_id);
      return;
    }
    auto it = lines->by_host.find(host_id);
    if (it == lines->by_host.end()) return;
    auto& q = it->second.waiters;
    q.erase(std::remove(q.begin(), q.end(), waiter), q.end());
  }
};

}  // namespace

asio::awaitable<McpGestureTurn> McpGestureQueue::wait_turn(std::string host_id) {
  auto [wake, woken] = rt::make_oneshot<bool>(co_await asio::this_coro::executor);
  auto waiter = std::make_shared<McpGestureTurn::Lines::Waiter>(std::move(wake));
  {
    std::lock_guard lock(lines_->mutex);
    McpGestureTurn::Lines::Line& line = lines_->by_host[host_id];
    if (!line.busy) {
      line.busy = true;
      co_return McpGestureTurn(lines_, std::move(host_id));
    }
    line.waiters.push_back(waiter);
  }
  GestureWaitGuard guard{lines_, host_id, waiter};
  // The sender sits in the line until the turn is handed over, so this returns only then.
  co_await woken.receive();
  guard.done = true;
  co_return McpGestureTurn(lines_, std::move(host_id));
}

std::size_t McpGestureQueue::line_length(const std::string& host_id) const {
  std::lock_guard lock(lines_->mutex);
  auto it = lines_->by_host.find(host_id);
  if (it == lines_->by_host.end()) return 0;
  return (it->second.busy ? 1 : 0) + it->second.waiters.size();
}

}  // namespace wevi_zivara::mcp_core
