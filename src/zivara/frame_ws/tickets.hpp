#pragma once
// One-time tickets that admit a web view page to the loopback frame socket
// for one host session. `issue` runs on the thread of the IPC command,
// `consume` on the frame server's runtime; both take the one mutex for a
// short section without I/O (the random bytes are drawn before it).
//
// A ticket is 24 random bytes from OpenSSL, URL-safe base64 without padding
// (32 characters), valid for one presentation within 15 s of its issue. The
// store keeps at most 64; tickets live only here and are never logged.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::frame_ws {

class FrameWsTicketStore {
 public:
  static constexpr std::size_t kMaxTickets = 64;
  static constexpr std::size_t kTicketLength = 32;
  static constexpr std::chrono::seconds kLifetime{15};

  explicit FrameWsTicketStore(const rt::Clock& clock = rt::system_clock()) : clock_(clock) {}

  // A new ticket for `host_id` (stored as given; the caller trims it and
  // never passes an empty one). Expired entries go first; with 64 left the
  // one expiring first is evicted. A poisoned store records nothing (the
  // ticket is never accepted); an empty text when no random bytes could be
  // drawn.
  std::string issue(std::string_view host_id);
  // The host id of a ticket (trimmed of white space first), once; nothing
  // for a wrong length (without locking), an unknown, expired or used one.
  std::optional<std::string> consume(std::string_view ticket);

 private:
  struct Entry {
    std::string host_id;
    rt::MonoTime expiry;
  };
  using Map = std::map<std::string, Entry, std::less<>>;
  static void prune(Map& m, rt::MonoTime now);

  const rt::Clock& clock_;
  rt::Guarded<Map> tickets_{"frame_ws_tickets"};
};

}  // namespace wevi_zivara::frame_ws
