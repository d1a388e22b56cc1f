#pragma once
// Relay bookkeeping: reading relay URLs, the set of relay targets known to be
// on the public internet, and the registry of relay byte meters.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zivara/rt/clock.hpp"
#include "zivara/ws/meter.hpp"

namespace wevi_zivara::ws {

// (base session id, "host" or "controller") of ".../v1/relay/<sid>?role=...".
std::optional<std::pair<std::string, std::string>> extract_relay_base_session_and_role(std::string_view url);

// Marks last 600 s; only "/v1/relay/" URLs of DNS-named hosts count.
void mark_public_wan_relay_target(std::string_view url, const rt::Clock& clock = rt::system_clock());
bool is_marked_public_wan_relay_target(std::string_view url, const rt::Clock& clock = rt::system_clock());

std::shared_ptr<RelayByteMeter> get_or_create_relay_byte_meter(std::string_view session, std::string_view role,
                                                               const rt::Clock& clock = rt::system_clock());
std::shared_ptr<RelayByteMeter> lookup_relay_byte_meter(std::string_view session, std::string_view role);
void remove_relay_byte_meter(std::string_view session, std::string_view role);

}  // namespace wevi_zivara::ws
