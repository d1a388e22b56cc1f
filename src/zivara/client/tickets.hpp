#pragma once
// The process-wide reconnect-ticket cache: tickets from "welcome", kept in
// memory under "ep:<address>" and "hid:<host id>", offered for 85,800 s,
// swept after 86,400 s, at most 256 entries (the oldest leaves first).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "zivara/rt/clock.hpp"

namespace wevi_zivara::client {

inline constexpr std::chrono::seconds kTicketOfferAge{85'800};
inline constexpr std::chrono::seconds kTicketSweepAge{86'400};
inline constexpr std::size_t kTicketCapacity = 256;

std::optional<std::string> lookup_cached_reconnect_ticket(std::string_view key,
                                                          const rt::Clock& clock = rt::system_clock());
// Stores the ticket under the address key (direct sessions, an address
// without "?") and the host key; a blank ticket stores nothing.
void store_reconnect_ticket(std::string_view address, bool via_relay, std::string_view host_id, std::string_view ticket,
                            const rt::Clock& clock = rt::system_clock());
void clear_cached_reconnect_ticket(std::string_view address, std::string_view host_id);
std::size_t cached_reconnect_ticket_count();

}  // namespace wevi_zivara::client
