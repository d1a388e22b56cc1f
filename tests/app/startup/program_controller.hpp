// Our controller connecting to the program's host from inside the rig's
// namespace, at its port on loopback with the PIN the test set, tried again
// until the host takes it or the limit passes.
#pragma once

#include <chrono>
#include <future>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "support/peers.hpp"
#include "zivara/client/client.hpp"
#include "zivara/client/connect.hpp"

namespace frame_test {

inline wevi_zivara::client::ClientResult connect_to_program(asio::io_context& io, std::string client_name,
                                                            std::string pin,
                                                            std::chrono::seconds limit = std::chrono::seconds(60)) {
  namespace cl = wevi_zivara::client;
  cl::ClientResult out = std::unexpected(std::string("the host never answered"));
  wevi_test::wait_until(
      [&] {
        cl::ConnectArgs a;
        a.address = "127.0.0.1:17582";
        a.client_name = client_name;
        a.client_platform = "linux";
        a.security_pin = pin;
        auto fut = asio::co_spawn(io, cl::connect_with_account(a, cl::ConnectContext{}), asio::use_future);
        io.restart();
        io.run_for(std::chrono::seconds(20));
        if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        out = fut.get();
        return out.has_value();
      },
      limit);
  return out;
}

// Ends a connection `connect_to_program` made, giving its close time to leave.
inline void disconnect_from_program(asio::io_context& io,
                                    const std::shared_ptr<wevi_zivara::client::WrpZivaraClient>& client) {
  client->disconnect();
  io.restart();
  io.run_for(std::chrono::seconds(2));
}

}  // namespace frame_test
