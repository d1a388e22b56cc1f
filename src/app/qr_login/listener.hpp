// The challenge's LAN listener: plain HTTP on every IPv4 interface, one
// request per connection (its first bytes within 2 s, the whole request
// within 4 s, into a 32,768-byte buffer, one reply, then the close). At most
// 32 connections are served at once, at most 8 of them from one address; one
// more from an address already holding 8 is closed at once, unread. When all
// 32 are taken, a newcomer takes the place of the oldest connection of the
// address holding most, if that holds more than the newcomer's address, and
// the address that made way is refused for a second, longer each time. So
// silent or dribbling connections from a few machines never keep another's
// out, and hold what they take for 2 s (silent) or 4 s (dribbling) at most.
// The listener ends, its socket closed, on
// the first of: its stop value true or its sender gone, 185 s after it
// started (both times on the context's clock); connections already taken run
// to their end.
#pragma once

#include <chrono>
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "app/qr_login/lan_protocol.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara_app_lib::qr_login {

inline constexpr std::size_t kQrMaxConnections = 32;
inline constexpr std::size_t kQrMaxConnectionsPerAddress = 8;
inline constexpr std::chrono::seconds kQrFirstBytesLimit{2};
inline constexpr std::chrono::seconds kQrReadLimit{4};
inline constexpr std::chrono::seconds kQrListenerLifetime{185};
// An address whose connection made way for another's is refused this much
// longer each time, up to the cap.
inline constexpr std::chrono::seconds kQrGiveWayPenalty{1};
inline constexpr std::chrono::seconds kQrMaxGiveWayPenalty{60};

// A TCP listener on 0.0.0.0 and a port the system chooses, on `ex`; the
// system's error text when it cannot be opened.
std::expected<asio::ip::tcp::acceptor, std::string> open_qr_auth_listener(asio::any_io_executor ex);

// Starts the listener over the bound socket and returns at once.
void serve_qr_auth_listener(asio::any_io_executor ex, asio::ip::tcp::acceptor listener,
                            wevi_zivara::rt::WatchReceiver<bool> stop, QrListenerContext ctx);

// Waits until the clock reaches `deadline`; a clock moved by hand is noticed
// within 200 ms.
asio::awaitable<void> wait_until(const wevi_zivara::rt::Clock& clock, wevi_zivara::rt::MonoTime deadline);

}  // namespace wevi_zivara_app_lib::qr_login
