#pragma once
// One gesture per host at a time: tool calls that send pointer, touch or key packets to
// a host take that host's turn first, so two concurrent clicks never interleave into a
// drag. Waiters are served in arrival order. A turn lasts as long as its
// `McpGestureTurn`; a call abandoned while it waits leaves the line, and one abandoned
// while it holds the turn passes it on. The line's lock is never held across a wait.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "zivara/rt/oneshot.hpp"

namespace wevi_zivara::mcp_core {

class McpGestureQueue;

// The held turn of one host; released when destroyed.
class McpGestureTurn {
 public:
  McpGestureTurn() = default;
  McpGestureTurn(McpGestureTurn&& o) noexcept;
  McpGestureTurn& operator=(McpGestureTurn&& o) noexcept;
  McpGestureTurn(const McpGestureTurn&) = delete;
  McpGestureTurn& operator=(const McpGestureTurn&) = delete;
  ~McpGestureTurn() { release(); }

  bool held() const { return static_cast<bool>(lines_); }
  // Passes the turn to the next waiter now (the destructor does the same).
  void release();

  // The lines of all hosts, shared by the queue and its turns (gesture_queue.cpp).
  struct Lines;

 private:
  friend class McpGestureQueue;
  McpGestureTurn(std::shared_ptr<Lines> lines, std::string host_id)
      : lines_(std::move(lines)), host_id_(std::move(host_id)) {}
  std::shared_ptr<Lines> lines_;
  std::string host_id_;
};

class McpGestureQueue {
 public:
  McpGestureQueue();
  // Waits until every earlier caller for `host_id` has released its turn.
  asio::awaitable<McpGestureTurn> wait_turn(std::string host_id);
  // Callers waiting or holding a turn for the host (0 when the line is idle).
  std::size_t line_length(const std::string& host_id) const;

 private:
  std::shared_ptr<McpGestureTurn::Lines> lines_;
};

}  // namespace wevi_zivara::mcp_core
