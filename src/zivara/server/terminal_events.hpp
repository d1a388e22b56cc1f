#pragma once
// The terminal service's event channel to one session: events queue here
// and wake the session loop, which turns them into output packets and
// events for its controller.
#include <optional>

#include "zivara/pty/session_manager.hpp"
#include "zivara/server/queue.hpp"
#include "zivara/server/sender.hpp"

namespace wevi_zivara::server {

class TerminalEventQueue final : public pty::PtyEventChannel {
 public:
  explicit TerminalEventQueue(std::shared_ptr<Wake> loop) : loop_(loop), q_(std::move(loop)) {}
  bool send(pty::PtyOutboundEvent event) override { return q_.push(std::move(event)); }
  bool closed() const override { return q_.closed(); }
  // Output queued under a terminal's record lock wakes the loop only once the lock is
  // released: the loop's next acknowledgement or keystroke takes that lock too.
  bool send_quietly(pty::PtyOutboundEvent event) override { return q_.push(std::move(event), false); }
  void wake() override { loop_->notify(); }
  std::optional<pty::PtyOutboundEvent> try_pop() { return q_.try_pop(); }
  void close() { q_.close(); }

 private:
  std::shared_ptr<Wake> loop_;
  MsgQueue<pty::PtyOutboundEvent> q_;
};

// The control item for one terminal event: a 0x20 output packet, or
// `clipboard_data`, `terminals_snapshot` or `terminal_exited` without a
// request number.
ServerCtrlOutbound terminal_event_item(pty::PtyOutboundEvent event);

}  // namespace wevi_zivara::server
