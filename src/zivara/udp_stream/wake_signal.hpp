#pragma once
// A one-permit wake-up: notify stores one permit when nobody waits, so a
// notify while the waiter is busy is never lost. It is a wait slot, which
// stays safe while its runtime ends: a notify given from a coroutine frame
// the runtime's end destroys (a stream's last sender going with it) wakes
// nobody whose frame is gone, whether the runtime stopped or ran out of work.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "zivara/rt/wait_slot.hpp"

namespace wevi_zivara::udp_stream {

class WakeSignal {
 public:
  explicit WakeSignal(asio::any_io_executor ex) : ex_(std::move(ex)), slot_(ex_) {}
  void notify() { slot_.wake(); }
  asio::awaitable<void> wait() { co_await slot_.wait(); }
  asio::any_io_executor executor() { return ex_; }

 private:
  asio::any_io_executor ex_;
  rt::WaitSlot slot_;
};

}  // namespace wevi_zivara::udp_stream
