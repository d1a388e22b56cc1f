#pragma once
// The terminal service's event channel to one session: events queue here
// and wake the session loop, which turns them into output packets and
// events for its controller.
#include <optional>

#include "zivara/pty/session_manager.hpp"
#include "zivara/server/queue.hpp"
#include "zivara/server/sender.hpp"

namespace wevi_zivara::server {

// Output of at most this many bytes (an echo, a prompt) queued when the
// terminal's reader wakes the session leaves from the reader's thread when
// the session's sender and loop are idle; more is left to the loop, which
// seals and writes it while the reader reads on.
inline constexpr std::size_t kDirectOutputBytes = 4096;

class TerminalEventQueue final : public pty::PtyEventChannel {
 public:
  TerminalEventQueue(std::shared_ptr<Wake> loop, std::shared_ptr<SenderLink> link)
      : loop_(loop), link_(std::move(link)), q_(std::move(loop)) {}
  bool send(pty::PtyOutboundEvent event) override { return q_.push(std::move(event)); }
  bool closed() const override { return q_.closed(); }
  // Output queued under a terminal's record lock wakes the loop only once the lock is
  // released: the loop's next acknowledgement or keystroke takes that lock too.
  bool send_quietly(pty::PtyOutboundEvent event) override { return q_.push(std::move(event), false); }
  void wake() override;
  std::optional<pty::PtyOutboundEvent> try_pop() { return q_.try_pop(); }
  void close() { q_.close(); }

 private:
  std::shared_ptr<Wake> loop_;
  std::shared_ptr<SenderLink> link_;
  MsgQueue<pty::PtyOutboundEvent> q_;
};

// The control item for one terminal event: a 0x20 output packet, or
// `clipboard_data`, `terminals_snapshot` or `terminal_exited` without a
// request number.
ServerCtrlOutbound terminal_event_item(pty::PtyOutboundEvent event);

}  // namespace wevi_zivara::server
