// The session loop fed with arbitrary bytes after the upgrade, over an
// in-memory stream: never crashes, never hangs, and ends once the input ends.
//
// Input: one mode byte, then the rest.
//   mode % 3 == 0: the rest as raw stream bytes (frames or not);
//   mode % 3 == 1: a real key exchange first, then the rest cut into records
//                  (a length byte L, a kind byte, L bytes), sealed and framed;
//   mode % 3 == 2: as 1, after a hello with the right PIN binding.
#include <gmock/gmock.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "proto/request/request.hpp"
#include "support/host/fake_backend.hpp"
#include "zivara/e2ee/handshake.hpp"
#include "zivara/server/queue.hpp"
#include "zivara/server/session.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/recv_buffer.hpp"

namespace {

namespace srv = wevi_zivara::server;
namespace ws = wevi_zivara::ws;

// A byte stream whose reads come from the harness and whose writes the
// harness reads back.
class MemoryStream final : public ws::ReliableByteStream {
 public:
  explicit MemoryStream(asio::any_io_executor ex) : in_wake_(std::make_shared<srv::Wake>(ex)) {}

  void feed(std::span<const std::uint8_t> b) {
    in_.insert(in_.end(), b.begin(), b.end());
    in_wake_->notify();
  }
  void finish() {
    eof_ = true;
    in_wake_->notify();
  }
  ws::RecvBuffer& written() { return out_; }

  asio::awaitable<wevi_zivara::rt::IoResult<std::size_t>> read_some(asio::mutable_buffer buf) override {
    while (in_.empty() && !eof_) co_await in_wake_->wait();
    const std::size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.begin(), n, static_cast<std::uint8_t*>(buf.data()));
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<wevi_zivara::rt::IoResult<std::size_t>> write_some(asio::const_buffer buf) override {
    out_.append(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buf.data()), buf.size()));
    co_return buf.size();
  }
  void wake_sender() override {}

 private:
  std::shared_ptr<srv::Wake> in_wake_;
  std::deque<std::uint8_t> in_;
  bool eof_ = false;
  ws::RecvBuffer out_;
};

std::vector<std::uint8_t> masked_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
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

// Runs the io_context until `cond` holds or nothing is left to run.
template <class F>
bool run_until(asio::io_context& io, F cond) {
  for (int i = 0; i < 100000 && !cond(); ++i) {
    if (io.run_one_for(std::chrono::milliseconds(200)) == 0 && !cond()) return false;
  }
  return cond();
}

std::optional<ws::WsFrame> next_frame(MemoryStream& s, ws::WsFragmentState& frag) {
  auto f = ws::try_pop_ws_frame_stateful(s.written(), frag);
  if (!f || !*f) return std::nullopt;
  return std::move(**f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* backend = [] {
    auto* b = new testing::NiceMock<wevi_test::host::FakeHostBackend>("fuzz-host");
    testing::Mock::AllowLeak(b);  // shared by every input, to the process's end
    return b;
  }();
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  asio::io_context io;
  auto mem = std::make_shared<MemoryStream>(io.get_executor());
  srv::SessionInputs in;
  in.backend = std::shared_ptr<srv::ZivaraHostBackend>(backend, [](auto*) {});
  in.guard = std::make_shared<srv::AuthBruteForceGuard>();
  in.limits = std::make_shared<srv::PreAuthLimits>();
  bool ended = false;
  asio::co_spawn(
      io,
      [](ws::WsStream s, srv::SessionInputs i, bool& done) -> asio::awaitable<void> {
        co_await srv::serve_wrp_ws_stream(std::move(s), std::move(i));
        done = true;
      }(ws::WsStream(std::shared_ptr<ws::ReliableByteStream>(mem)), std::move(in), ended),
      asio::detached);

  if (mode == 0) {
    mem->feed(rest);
  } else {
    auto hs = wevi_zivara::e2ee::E2eeClientHandshake::start();
    if (!hs) std::abort();
    mem->feed(masked_frame(ws::opcode::binary, hs->init_frame()));
    ws::WsFragmentState frag;
    std::optional<ws::WsFrame> accept;
    // The condition is asked again after it holds: it keeps the first frame.
    run_until(io, [&] {
      if (!accept) accept = next_frame(*mem, frag);
      return accept.has_value() || ended;
    });
    auto* b = accept ? std::get_if<ws::WsBinary>(&*accept) : nullptr;
    if (!b) std::abort();  // a genuine init frame is always answered
    auto keys = std::move(*hs).finish(b->data);
    if (!keys) std::abort();
    auto seal_and_feed = [&](std::uint8_t kind, std::span<const std::uint8_t> plain) {
      auto rec = keys->send.seal(kind, plain);
      if (rec) mem->feed(masked_frame(ws::opcode::binary, *rec));
    };
    if (mode == 2) {
      wevi_proto::request::Hello h;
      h.client_id = "fuzz-controller";
      h.client_name = "fuzz";
      h.client_platform = "linux";
      h.pin_channel_binding_hex = wevi_zivara::e2ee::compute_pin_channel_binding(keys->transcript, *backend->pin);
      auto text = wevi_proto::serialize_call(wevi_proto::WrpRpcRequest(h), 1);
      seal_and_feed(wevi_zivara::e2ee::kRecordKindJson,
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    while (rest.size() >= 2) {
      const std::size_t len = std::min<std::size_t>(rest[0], rest.size() - 2);
      seal_and_feed(rest[1], rest.subspan(2, len));
      rest = rest.subspan(2 + len);
    }
  }
  mem->finish();
  if (!run_until(io, [&] { return ended; })) std::abort();  // the session must end with its input
  return 0;
}
