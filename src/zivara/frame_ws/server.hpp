#pragma once
// The loopback frame WebSocket server for the web view: a listener on
// 127.0.0.1 (port chosen by the system) that accepts loopback peers only,
// performs the HTTP upgrade itself, checks Host and Origin, admits a
// connection only when its first message carries a ticket of the
// `FrameWsTicketStore`, binds it to the host's `WrpZivaraClient` from the
// client registry and runs the frame socket session (session.hpp).
//
// Bounds: the request line, the headers (at most 64 lines of 8 KiB each) and
// the response within 10 s; the first message within 5 s; at most 32
// connections at a time before the ticket (further ones are closed at
// once, nothing written) and 64 sessions (further ones get the close frame).
// The 32 are shared out by local user (the peer socket's owner): another user
// holds at most 4 of them, all other users together 8, and their upgrade must
// be done within 3 s, so that idle connections of another user never shut out
// the web view, which runs as our user.
// Every failure just ends its connection; nothing is logged.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "zivara/client/registry.hpp"
#include "zivara/frame_ws/frames.hpp"
#include "zivara/frame_ws/tickets.hpp"
#include "zivara/ws/peer_slots.hpp"

namespace wevi_zivara::frame_ws {

inline constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::size_t kMaxHeaderLines = 64;
inline constexpr std::size_t kMaxAuthPayload = 512;
inline constexpr std::size_t kMaxAuthPending = 2048;
inline constexpr std::size_t kMaxUpgrading = 32;
inline constexpr ws::PeerSlotLimits kUpgradingPeerSlots{
    .total = kMaxUpgrading, .per_other_user = 4, .others_together = 8};
inline constexpr std::size_t kMaxSessions = 64;
inline constexpr std::chrono::seconds kUpgradeLimit{10};
inline constexpr std::chrono::seconds kOtherUserUpgradeLimit{3};
inline constexpr std::chrono::seconds kAuthLimit{5};

bool is_valid_loopback_host_header(std::optional<std::string_view> host, std::uint16_t port);
bool is_trusted_local_origin(std::optional<std::string_view> origin);

// The upgrade request as far as the server reads it.
struct UpgradeRequest {
  std::string target = "/";
  std::optional<std::string> host, origin, key;
  std::size_t header_lines = 0;

  void take_request_line(std::string_view line);
  // False once the header block is over (a line "\n" or "\r\n").
  bool take_header_line(std::string_view line);
};
// A target holding "ticket=" or "token=": secrets never travel in URLs.
bool target_carries_secret(std::string_view target);
enum class UpgradeVerdict { accept, bad_request, forbidden };
// Host, then Origin, then the key.
UpgradeVerdict judge_upgrade(const UpgradeRequest& r, std::uint16_t port);

// What the buffered bytes say about the first message: wait for more, refuse
// (not an auth text of at most 512 bytes with a live ticket, or more than
// 2,048 bytes without a complete frame), or admit for a host id. The frame
// is taken off `buf`; what follows it stays.
struct FirstMessage {
  enum class State { pending, refused, admitted } state = State::pending;
  std::string host_id;
};
FirstMessage decide_first_ws_message(Bytes& buf, FrameWsTicketStore& tickets);

// Reads the first message within 5 s in pieces of 1,024 bytes; the host id
// of its ticket, or none.
asio::awaitable<std::optional<std::string>> authenticate_first_ws_message(asio::ip::tcp::socket& s, Bytes& buf,
                                                                          FrameWsTicketStore& tickets);

// What every connection of one server shares.
struct FrameWsServerContext {
  std::shared_ptr<client::ClientRegistry> registry;
  std::shared_ptr<FrameWsTicketStore> tickets;
  std::uint16_t port = 0;
  ws::PeerSlots upgrading{kUpgradingPeerSlots, ::geteuid()};
  std::atomic<std::size_t> sessions{0};
};

// One accepted connection from upgrade to the end of its session, in the
// slot the accept loop took for it until its ticket is seen; the upgrade
// must be done within `upgrade_limit`. Runs on a strand of its own.
asio::awaitable<void> handle_ws_client(asio::ip::tcp::socket s, std::shared_ptr<FrameWsServerContext> ctx,
                                       ws::PeerSlots::Slot upgrading, std::chrono::seconds upgrade_limit);

// Binds 127.0.0.1:0 and starts the accept loop on `ex`; the port, or 0 when
// no server runs. There is no stop: the server lives as long as `ex`'s
// context runs.
std::uint16_t spawn_frame_ws_server_on_handle(asio::any_io_executor ex,
                                              std::shared_ptr<client::ClientRegistry> registry,
                                              std::shared_ptr<FrameWsTicketStore> tickets);

}  // namespace wevi_zivara::frame_ws
