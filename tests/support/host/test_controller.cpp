#include "support/host/test_controller.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <thread>

namespace wevi_test::host {

bool TestController::connect(std::uint16_t port, const std::string& local, const std::string& host,
                             std::chrono::seconds limit) {
  return run<bool>(
      [&]() -> asio::awaitable<bool> {
        asio::ip::tcp::socket sock(io_);
        auto dst = asio::ip::tcp::endpoint(asio::ip::make_address(host), port);
        std::error_code ec;
        sock.open(dst.protocol(), ec);
        // Set before the connect, so the window the host sees stays small.
        if (receive_buffer_ > 0) sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer_), ec);
        if (!local.empty()) sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address(local), 0), ec);
        if (ec) co_return false;
        auto [cec] = co_await sock.async_connect(dst, asio::experimental::as_tuple(asio::use_awaitable));
        if (cec) co_return false;
        stream_.emplace(std::move(sock));
        co_return true;
      },
      limit);
}

bool TestController::begin_upgrade(std::chrono::seconds limit) {
  upgrade_begun_ = true;
  const std::string line = "GET " + path_ + " HTTP/1.1\r\n";
  return send_raw({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}, limit);
}

bool TestController::upgrade(std::chrono::seconds limit) {
  return run<bool>(
      [&]() -> asio::awaitable<bool> {
        std::string req = (upgrade_begun_ ? "" : "GET " + path_ + " HTTP/1.1\r\n") +
                          "Host: test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!co_await stream_->write_all(asio::buffer(req))) co_return false;
        std::string head;
        std::vector<std::uint8_t> buf(4096);
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto r = co_await stream_->read_some(asio::buffer(buf));
          if (!r || *r == 0) co_return false;
          head.append(reinterpret_cast<char*>(buf.data()), *r);
        }
        auto end = head.find("\r\n\r\n") + 4;
        rx_.append(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()) + end, head.size() - end));
        co_return head.starts_with("HTTP/1.1 101");
      },
      limit);
}

bool TestController::handshake(std::chrono::seconds limit) {
  auto hs = wevi_zivara::e2ee::E2eeClientHandshake::start();
  if (!hs) return false;
  if (!send_frame(wevi_zivara::ws::opcode::binary, hs->init_frame())) return false;
  auto frame = read_frame(limit);
  if (!frame) return false;
  auto* b = std::get_if<wevi_zivara::ws::WsBinary>(&*frame);
  if (!b) return false;
  auto done = std::move(*hs).finish(b->data);
  if (!done) return false;
  send_.emplace(std::move(done->send));
  recv_.emplace(std::move(done->recv));
  transcript_ = done->transcript;
  return true;
}

bool TestController::send_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                std::chrono::seconds limit) {
  return run<bool>(
      [&]() -> asio::awaitable<bool> {
        co_return (co_await wevi_zivara::ws::write_ws_frame(*stream_, opcode, payload, true)).has_value();
      },
      limit);
}

bool TestController::send_raw(std::span<const std::uint8_t> bytes, std::chrono::seconds limit) {
  return run<bool>(
      [&]() -> asio::awaitable<bool> {
        co_return (co_await stream_->write_all(asio::buffer(bytes.data(), bytes.size()))).has_value();
      },
      limit);
}

std::optional<std::vector<std::uint8_t>> TestController::seal(std::uint8_t kind, std::span<const std::uint8_t> plain) {
  auto sealed = send_->seal(kind, plain);
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

bool TestController::send_sealed(std::uint8_t kind, std::span<const std::uint8_t> plain) {
  // Into a buffer kept for the next record, as the controller's writer seals.
  return send_->seal_into(kind, plain, sealed_) && send_frame(wevi_zivara::ws::opcode::binary, sealed_);
}

bool TestController::send_text_sealed(const std::string& text) {
  return send_sealed(wevi_zivara::e2ee::kRecordKindJson,
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool TestController::send_request(const wevi_proto::WrpRpcRequest& r, std::optional<std::uint64_t> req_id) {
  return send_text_sealed(req_id ? wevi_proto::serialize_call(r, *req_id) : r.to_text());
}

bool TestController::append_request(std::vector<std::uint8_t>& out, const wevi_proto::WrpRpcRequest& r,
                                    std::uint64_t req_id) {
  const std::string text = wevi_proto::serialize_call(r, req_id);
  return send_->seal_into(wevi_zivara::e2ee::kRecordKindJson,
                          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), sealed_) &&
         wevi_zivara::ws::append_ws_frame(out, wevi_zivara::ws::opcode::binary, sealed_, true);
}

int TestController::native_socket() {
  auto* t = stream_ ? stream_->tcp() : nullptr;
  return t ? t->native_handle() : -1;
}

std::optional<wevi_zivara::ws::WsFrame> TestController::read_frame(std::chrono::seconds limit) {
  return run<std::optional<wevi_zivara::ws::WsFrame>>(
      [&]() -> asio::awaitable<std::optional<wevi_zivara::ws::WsFrame>> {
        auto r = co_await wevi_zivara::ws::read_ws_frame(*stream_, rx_, frag_);
        if (!r || !*r) co_return std::nullopt;
        co_return std::move(**r);
      },
      limit);
}

Received TestController::receive(std::chrono::seconds limit) {
  if (!events_.empty()) {
    auto r = std::move(events_.front());
    events_.pop_front();
    return r;
  }
  for (;;) {
    auto item = next_record(limit);
    if (item.packet) {
      packets_.push_back(std::move(*item.packet));
      continue;
    }
    return std::move(item.event);
  }
}

std::optional<std::vector<std::uint8_t>> TestController::packet(std::chrono::seconds limit) {
  if (!packets_.empty()) {
    auto p = std::move(packets_.front());
    packets_.pop_front();
    return p;
  }
  for (;;) {
    auto item = next_record(limit);
    if (item.packet) return std::move(item.packet);
    if (item.event.closed) return std::nullopt;
    events_.push_back(std::move(item.event));
  }
}

std::optional<std::vector<std::uint8_t>> TestController::packet_of(std::uint8_t opcode, std::chrono::seconds limit) {
  for (;;) {
    auto p = packet(limit);
    if (!p || (!p->empty() && (*p)[0] == opcode)) return p;
  }
}

bool TestController::send_packet(std::span<const std::uint8_t> bytes) {
  return send_sealed(wevi_zivara::e2ee::kRecordKindPacket, bytes);
}

TestController::Record TestController::next_record(std::chrono::seconds limit) {
  Record rec;
  Received& out = rec.event;
  for (;;) {
    auto f = read_frame(limit);
    if (!f || std::holds_alternative<wevi_zivara::ws::WsClose>(*f)) {
      out.closed = true;
      return rec;
    }
    auto* b = std::get_if<wevi_zivara::ws::WsBinary>(&*f);
    if (!b || !recv_) continue;
    // Opened where it lies in the frame, as the controller's reader does.
    auto opened = recv_->open_in_place(b->data);
    if (opened && opened->kind == wevi_zivara::e2ee::kRecordKindPacket) {
      rec.packet.emplace(opened->plaintext.begin(), opened->plaintext.end());
      return rec;
    }
    if (!opened || opened->kind != wevi_zivara::e2ee::kRecordKindJson) {
      out.closed = true;
      return rec;
    }
    out.text.assign(reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size());
    auto m = wevi_proto::WrpRpcMessage::deserialize_json(out.text, &out.req_id);
    if (m) out.message.emplace(std::move(*m));
    return rec;
  }
}

bool TestController::closed_within(std::chrono::seconds limit) {
  for (;;) {
    auto f = read_frame(limit);
    if (!f) return !timed_out_;
    if (std::holds_alternative<wevi_zivara::ws::WsClose>(*f)) return true;
  }
}

wevi_proto::request::Hello TestController::hello(const std::optional<std::string>& pin, bool interactive) const {
  wevi_proto::request::Hello h;
  h.client_id = "controller-1";
  h.client_name = "Test Controller";
  h.client_platform = "Linux";
  h.interactive_auth = interactive;
  if (pin) h.pin_channel_binding_hex = wevi_zivara::e2ee::compute_pin_channel_binding(transcript_, *pin);
  auto sig = identity_.sign_transcript(transcript_, h.client_id);
  h.controller_pubkey_hex = identity_.public_key_hex();
  if (sig) h.controller_transcript_sig_hex = *sig;
  return h;
}

void TestController::reset_connection() {
  if (auto* t = stream_->tcp()) {
    std::error_code ec;
    t->set_option(asio::socket_base::linger(true, 0), ec);
    t->close(ec);
  }
}

bool TestController::sent_all_within(std::chrono::milliseconds limit) {
  auto* t = stream_->tcp();
  if (!t) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int queued = 0;
    if (::ioctl(t->native_handle(), SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
}

void TestController::end_sending() {
  std::error_code ec;
  if (auto* t = stream_->tcp()) t->shutdown(asio::socket_base::shutdown_send, ec);
}

void TestController::close_connection() {
  std::error_code ec;
  if (auto* t = stream_->tcp()) t->close(ec);
}

bool TestController::open_now() {
  auto* t = stream_->tcp();
  if (!t) return false;
  std::uint8_t b;
  const auto n = ::recv(t->native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace wevi_test::host
