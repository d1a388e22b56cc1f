#pragma once
// How many per-node probes of one measurement run at once: each takes a slot
// before its HTTP request and gives it back when it ends, however it ends.
// Used from one strand, like the task set of the measurement.
#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>

namespace wevi_zivara::cloud {

class ProbeGate : public std::enable_shared_from_this<ProbeGate> {
 public:
  ProbeGate(asio::any_io_executor ex, std::size_t slots) : slots_(ex, slots == 0 ? 1 : slots) {}

  // Gives the slot back when dropped.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<ProbeGate> gate) : gate_(std::move(gate)) {}
    Slot(Slot&&) = default;
    ~Slot() {
      if (gate_) gate_->slots_.try_receive([](std::error_code, int) {});
    }

   private:
    std::shared_ptr<ProbeGate> gate_;
  };

  // Waits for a free slot; none when the wait was cancelled.
  asio::awaitable<std::optional<Slot>> acquire();

 private:
  asio::experimental::channel<void(std::error_code, int)> slots_;
};

}  // namespace wevi_zivara::cloud
