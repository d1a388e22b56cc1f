// An in-memory byte stream under a WebSocket session, for the session fuzz
// targets: the harness feeds what the session reads and reads back what it
// wrote; `masked_frame` makes a frame as a client sends it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "zivara/server/queue.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/recv_buffer.hpp"
#include "zivara/ws/stream.hpp"

namespace wevi_fuzz {

namespace srv = wevi_zivara::server;
namespace ws = wevi_zivara::ws;

// A byte stream whose reads come from the harness and whose writes the
// harness reads back.
class MemoryStream final : public ws::ReliableByteStream {
 public:
  explicit MemoryStream(asio::any_io_executor ex) : in_wake_(std::make_shared<srv::Wake>(ex)) {}

  void feed(std::span<const std::uint8_t> b) {
    in_.append(b);
    in_wake_->notify();
  }
  void finish() {
    eof_ = true;
    in_wake_->notify();
  }
  ws::RecvBuffer& written() { return out_; }
  std::size_t pending() const { return in_.size(); }

  asio::awaitable<wevi_zivara::rt::IoResult<std::size_t>> read_some(asio::mutable_buffer buf) override {
    while (in_.empty() && !eof_) co_await in_wake_->wait();
    const std::size_t n = std::min(buf.size(), in_.size());
    if (n == 0) co_return 0;  // the end, with nothing buffered
    std::memcpy(buf.data(), in_.data().data(), n);
    in_.consume(n);
    co_return n;
  }
  asio::awaitable<wevi_zivara::rt::IoResult<std::size_t>> write_some(asio::const_buffer buf) override {
    out_.append(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buf.data()), buf.size()));
    co_return buf.size();
  }
  void wake_sender() override {}
  // The host ending the stream: reads end, as when the harness finishes.
  void shutdown() override { finish(); }

 private:
  std::shared_ptr<srv::Wake> in_wake_;
  ws::RecvBuffer in_;
  bool eof_ = false;
  ws::RecvBuffer out_;
};

inline std::vector<std::uint8_t> masked_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  const std::uint32_t key_word = 0x5A3C9E11;
  auto h = ws::encode_ws_header(opcode, payload.size(), &key_word);
  std::vector<std::uint8_t> out(h.bytes.begin(), h.bytes.begin() + static_cast<std::ptrdiff_t>(h.size));
  std::vector<std::uint8_t> body(payload.begin(), payload.end());
  std::array<std::uint8_t, 4> key;
  std::memcpy(key.data(), &key_word, 4);
  ws::apply_ws_mask(body, key);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace wevi_fuzz
