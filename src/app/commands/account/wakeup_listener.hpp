// The single sign-on wake-up listener: a loopback TCP port the browser's
// approval page calls when the user is done, so that the application window
// comes back to the front. Every connection gets the same answer, whatever
// it sends (read once, at most 2048 bytes, at most 2 s):
//   HTTP/1.1 200 OK, Content-Type application/json,
//   Access-Control-Allow-Origin *, Content-Length 11, Connection close,
//   {"ok":true}
// then the main window is brought forward and the connection closed. At most
// 16 connections are served at once; one more is closed at once.
//
// The listener ends (its socket closed; handlers already started run to their
// end) on the first of: the cancel channel turning true or its sender gone,
// or its run time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "zivara/rt/watch.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::size_t kWakeupMaxConnections = 16;
inline constexpr std::size_t kWakeupReadLimit = 2048;
inline constexpr std::chrono::seconds kWakeupReadWait{2};
inline constexpr std::string_view kWakeupAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
    "Content-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";

// Starts the listener on `ex` over the bound, listening socket and returns at
// once. `focus` may be empty.
void spawn_desktop_wakeup_listener(asio::any_io_executor ex, asio::ip::tcp::acceptor listener,
                                   wevi_zivara::rt::WatchReceiver<bool> cancel, std::chrono::milliseconds run_time,
                                   std::function<void()> focus);

}  // namespace wevi_zivara_app_lib::commands
