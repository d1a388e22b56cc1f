#pragma once
// The punch-hole address exchange: this controller's candidate addresses go
// to a host through the cloud's signaling channel ("punch_hole_request"),
// the host's come back ("punch_hole_ready" of the same session id).
//
// The live signaling connection of this process's mesh agent is asked first
// (450 ms); without one, or when it stays silent, a one-off connection to
// "/v1/signal" is opened, authenticated and asked (500 ms after the request
// is written, at most 64 KiB read). The punch-hole cooldown replays the last
// answer for the same target within 8 s on an unchanged network.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/connect/punch_env.hpp"

namespace wevi_zivara::cloud {

inline constexpr auto kPunchBrokerWait = std::chrono::milliseconds(450);
inline constexpr auto kPunchFreshWait = std::chrono::milliseconds(500);
inline constexpr std::size_t kPunchFreshReadLimit = 64 * 1024;

// The host's addresses (possibly empty) or an error text: the live
// connection's or the cloud's "error" message, "signal connect failed: <e>",
// a write, framing or read error. The caller bounds the whole call.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> request_punch_hole_addrs(
    const CloudClient& cloud, std::string access_token, std::string controller_device_id, std::string target_device_id,
    std::vector<std::string> controller_addrs, PunchEnv env = {});

// What one text frame from the cloud means to the request of `session_id`:
// none (not an answer: skipped), the host's addresses (a "punch_hole_ready"
// of that session), or the cloud's refusal (the "message" of an "error").
std::optional<std::expected<std::vector<std::string>, std::string>> read_punch_answer(std::string_view text,
                                                                                      std::string_view session_id);

// The fingerprint of this controller's network: its LAN addresses and the
// cached public IPv4 address.
std::uint64_t punch_network_fingerprint(const PunchEnv& env);

}  // namespace wevi_zivara::cloud
