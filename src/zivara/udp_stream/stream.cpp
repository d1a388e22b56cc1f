#include "zivara/udp_stream/stream.hpp"

#include "zivara/udp_stream/client.hpp"

namespace wevi_zivara::udp_stream {

namespace {
constexpr const char* kPoisoned = "UDP stream lock poisoned";
constexpr const char* kClosed = "UDP stream closed";
}  // namespace

SharedRecord StreamIoShared::create() { return std::make_shared<rt::Guarded<StreamIoShared>>("UDP stream lock"); }

void StreamIoShared::wake_reader() {
  if (auto w = std::exchange(reader_wake, nullptr)) w();
}
void StreamIoShared::wake_writer() {
  if (auto w = std::exchange(writer_wake, nullptr)) w();
}

bool SegmentInbox::push(Item item) {
  {
    std::lock_guard lock(m_);
    if (receiver_gone_ || items_.size() >= kInboxBound) return false;
    items_.push_back(std::move(item));
  }
  signal_->notify();
  return true;
}

std::optional<SegmentInbox::Item> SegmentInbox::try_pop() {
  std::lock_guard lock(m_);
  if (items_.empty()) return std::nullopt;
  std::optional<Item> out(std::move(items_.front()));
  items_.pop_front();
  return out;
}

bool SegmentInbox::finished() const {
  std::lock_guard lock(m_);
  return items_.empty() && senders_ == 0;
}

void SegmentInbox::close_receiving() {
  std::deque<Item> dropped;
  std::lock_guard lock(m_);
  receiver_gone_ = true;
  dropped.swap(items_);
}

void SegmentInbox::add_sender() {
  std::lock_guard lock(m_);
  ++senders_;
}

void SegmentInbox::drop_sender() {
  bool last = false;
  {
    std::lock_guard lock(m_);
    last = --senders_ == 0;
  }
  if (last) signal_->notify();
}

UdpReliableStream::UdpReliableStream(udp::endpoint peer, SharedRecord record, std::shared_ptr<WakeSignal> signal,
                                     std::shared_ptr<SharedClientUdpTransport> transport)
    : peer_(peer),
      record_(std::move(record)),
      signal_(std::move(signal)),
      transport_(std::move(transport)),
      read_waker_(std::make_shared<WakeSignal>(signal_->executor())),
      write_waker_(std::make_shared<WakeSignal>(signal_->executor())) {}

UdpReliableStream::~UdpReliableStream() {
  (void)record_->with([](StreamIoShared& s) {
    s.write_finished = true;
    s.closed = true;
    // Nobody waits on this handle any more.
    s.reader_wake = nullptr;
    s.writer_wake = nullptr;
  });
  signal_->notify();
}

void UdpReliableStream::shutdown() {
  (void)record_->with([](StreamIoShared& s) {
    s.write_finished = true;
    s.closed = true;
    s.wake_reader();
    s.wake_writer();
  });
  signal_->notify();
}

asio::awaitable<rt::IoResult<std::size_t>> UdpReliableStream::read_some(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  std::span<std::uint8_t> out(static_cast<std::uint8_t*>(buf.data()), buf.size());
  for (;;) {
    std::optional<rt::IoResult<std::size_t>> done;
    auto locked = record_->with([&](StreamIoShared& s) {
      if (!s.read_buf.empty()) {
        done = s.read_buf.take(out);
      } else if (s.error) {
        done = rt::io_fail(rt::IoErrorKind::connection_reset, *s.error);
      } else if (s.end_of_input || s.closed) {
        done = std::size_t{0};
      } else {
        s.reader_wake = [w = read_waker_] { w->notify(); };
      }
    });
    if (!locked) co_return rt::io_fail(rt::IoErrorKind::broken_pipe, kPoisoned);
    if (done) co_return std::move(*done);
    co_await read_waker_->wait();
  }
}

asio::awaitable<rt::IoResult<std::size_t>> UdpReliableStream::write_some(asio::const_buffer buf) {
  if (buf.size() == 0) co_return 0;
  std::span<const std::uint8_t> in(static_cast<const std::uint8_t*>(buf.data()), buf.size());
  for (;;) {
    std::optional<rt::IoResult<std::size_t>> done;
    auto locked = record_->with([&](StreamIoShared& s) {
      if (s.error) {
        done = rt::io_fail(rt::IoErrorKind::connection_reset, *s.error);
      } else if (s.closed || s.write_finished || s.driver_done) {
        // A driver that ended without an error takes no more bytes either.
        done = rt::io_fail(rt::IoErrorKind::broken_pipe, kClosed);
      } else if (s.write_q.size() < kWriteQueueLimit) {
        const std::size_t n = std::min(in.size(), kWriteQueueLimit - s.write_q.size());
        s.write_q.append(in.first(n));
        done = n;
      } else {
        s.writer_wake = [w = write_waker_] { w->notify(); };
      }
    });
    if (!locked) co_return rt::io_fail(rt::IoErrorKind::broken_pipe, kPoisoned);
    if (done) {
      if (*done) signal_->notify();
      co_return std::move(*done);
    }
    co_await write_waker_->wait();
  }
}

}  // namespace wevi_zivara::udp_stream
