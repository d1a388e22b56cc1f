#pragma once
// An in-memory stream for transport tests: reads hand out scripted chunks one
// per call (then end of stream, or an error), writes are recorded call by
// call, and it can fail its n-th write.
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/ws/stream.hpp"

namespace wevi_test {

class ScriptedStream final : public wevi_zivara::ws::ReliableByteStream {
 public:
  std::deque<std::string> chunks;   // what reads return, in order
  std::vector<std::string> writes;  // one entry per write call
  int wakes = 0;
  int shutdowns = 0;
  int fail_write_at = -1;            // index of the write call that fails
  bool reads_block_forever = false;  // once chunks run out
  // After the end of stream was read once, a read never completes, as a
  // socket's read after its end may not (Asio waits for a readiness edge
  // that the ended socket no longer gives); they are counted.
  bool reads_after_end_block = false;
  int reads_after_end = 0;

  asio::awaitable<wevi_zivara::ws::IoResult<std::size_t>> read_some(asio::mutable_buffer buf) override;
  asio::awaitable<wevi_zivara::ws::IoResult<std::size_t>> write_some(asio::const_buffer buf) override;
  void wake_sender() override { ++wakes; }
  void shutdown() override { ++shutdowns; }

  std::string written() const {
    std::string all;
    for (auto& w : writes) all += w;
    return all;
  }

 private:
  bool ended_ = false;  // the end of stream was read
};

inline asio::awaitable<wevi_zivara::ws::IoResult<std::size_t>> ScriptedStream::read_some(asio::mutable_buffer buf) {
  if (chunks.empty()) {
    if (ended_) ++reads_after_end;
    if (reads_block_forever || (ended_ && reads_after_end_block)) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
      co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_return wevi_zivara::rt::io_fail(wevi_zivara::rt::IoErrorKind::other, "cancelled");
    }
    ended_ = true;
    co_return std::size_t{0};
  }
  std::string& front = chunks.front();
  std::size_t n = std::min(front.size(), buf.size());
  if (n != 0) std::memcpy(buf.data(), front.data(), n);  // an empty buffer may have no memory
  front.erase(0, n);
  if (front.empty()) chunks.pop_front();
  co_return n;
}

inline asio::awaitable<wevi_zivara::ws::IoResult<std::size_t>> ScriptedStream::write_some(asio::const_buffer buf) {
  if (static_cast<int>(writes.size()) == fail_write_at) {
    writes.emplace_back();
    co_return wevi_zivara::rt::io_fail(wevi_zivara::rt::IoErrorKind::broken_pipe, "injected write failure");
  }
  writes.emplace_back(static_cast<const char*>(buf.data()), buf.size());
  co_return buf.size();
}

// A WsStream over a fresh scripted stream; `raw` keeps access to it.
inline wevi_zivara::ws::WsStream scripted(std::shared_ptr<ScriptedStream>& raw) {
  raw = std::make_shared<ScriptedStream>();
  return wevi_zivara::ws::WsStream(std::shared_ptr<wevi_zivara::ws::ReliableByteStream>(raw));
}

}  // namespace wevi_test
