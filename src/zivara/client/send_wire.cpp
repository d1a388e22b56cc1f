#include "zivara/client/send_wire.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "zivara/ws/frame.hpp"

namespace wevi_zivara::client {

SendWire::SendWire(e2ee::WrpE2eeHalfCipher cipher, std::shared_ptr<ws::WsStream> stream)
    : cipher_(std::move(cipher)), stream_(std::move(stream)), plain_socket_(stream_ && stream_->tcp()) {}

bool SendWire::try_send_now(std::span<const std::uint8_t> packet, bool input, const rt::QueueSender<OutboundItem>& q1,
                            InputOrderFence& fence) {
  std::lock_guard lock(mutex_);
  if (!parked_ || closed_ || !rest_.empty() || !q1.empty()) return false;
  frame_.clear();
  if (!cipher_.seal_into(e2ee::kRecordKindPacket, packet, sealed_) ||
      !ws::append_ws_frame(frame_, ws::opcode::binary, sealed_, true))
    return false;
  // The socket object is the writer's; only its descriptor is used here, by
  // a send that never blocks. A failed send leaves the frame to the writer,
  // whose write then fails and ends the session.
  const int fd = stream_->tcp()->native_handle();
  std::size_t done = 0;
  while (done < frame_.size()) {
    const ssize_t n = ::send(fd, frame_.data() + done, frame_.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (input) fence.written(1);  // before any later Ping: the writer writes that after the rest
  if (done < frame_.size()) {
    rest_.assign(frame_.begin() + static_cast<std::ptrdiff_t>(done), frame_.end());
    q1.push(OutboundItem{OutboundItem::Resume{}});
  }
  return true;
}

void SendWire::park() {
  std::lock_guard lock(mutex_);
  parked_ = plain_socket_ && !closed_;
}

std::vector<std::uint8_t> SendWire::unpark() {
  std::lock_guard lock(mutex_);
  parked_ = false;
  return std::exchange(rest_, {});
}

void SendWire::close() {
  std::lock_guard lock(mutex_);
  parked_ = false;
  closed_ = true;
  stream_.reset();
  closed_cv_.notify_all();
}

void SendWire::mark_close_queued() {
  std::lock_guard lock(mutex_);
  close_queued_ = true;
}

bool SendWire::close_queued() const {
  std::lock_guard lock(mutex_);
  return close_queued_;
}

bool SendWire::wait_closed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return closed_cv_.wait_until(lock, deadline, [this] { return closed_; });
}

}  // namespace wevi_zivara::client
