// A listener on 127.0.0.1 that plays a host as far as the controller's hello: it takes
// the WebSocket upgrade and the key exchange, opens the sealed hello, records it and
// closes the connection.
//
// It runs on a loop and thread of its own, which its end stops and joins: a
// connection it was still closing when the test ended cannot resume its accept
// loop on a recorder that is gone.
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zivara/e2ee/handshake.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/ws/stream.hpp"
#include "zivara/ws/upgrade.hpp"

namespace mcp_gui_test {

class HelloRecorder {
 public:
  HelloRecorder() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  HelloRecorder(const HelloRecorder&) = delete;
  HelloRecorder& operator=(const HelloRecorder&) = delete;
  ~HelloRecorder() {
    io_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // The hellos taken so far, as JSON.
  std::vector<nlohmann::json> hellos() const {
    return hellos_.read([](const auto& h) { return h; }).value_or(std::vector<nlohmann::json>{});
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      std::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await take_hello(std::move(socket));
    }
  }
  asio::awaitable<void> take_hello(asio::ip::tcp::socket socket) {
    namespace ws = wevi_zivara::ws;
    auto up = co_await ws::accept_ws_upgrade_stream(ws::WsStream(std::move(socket)));
    if (!up) co_return;
    ws::RecvBuffer buf;
    ws::WsFragmentState state;
    auto init = co_await ws::read_ws_frame(up->stream, buf, state);
    if (!init || !*init || !std::holds_alternative<ws::WsBinary>(**init)) co_return;
    auto accepted = wevi_zivara::e2ee::accept_client_e2ee_init(std::get<ws::WsBinary>(**init).data);
    if (!accepted) co_return;
    if (!co_await ws::write_ws_frame(up->stream, ws::opcode::binary, accepted->accept_frame, false)) co_return;
    auto sealed = co_await ws::read_ws_frame(up->stream, buf, state);
    if (!sealed || !*sealed || !std::holds_alternative<ws::WsBinary>(**sealed)) co_return;
    auto opened = accepted->recv.open(std::get<ws::WsBinary>(**sealed).data);
    if (!opened) co_return;
    const std::string text(opened->plaintext.begin(), opened->plaintext.end());
    auto hello = nlohmann::json::parse(text, nullptr, false);
    (void)hellos_.with([&](auto& h) { h.push_back(std::move(hello)); });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  wevi_zivara::rt::Guarded<std::vector<nlohmann::json>> hellos_{"hellos"};
};

}  // namespace mcp_gui_test
