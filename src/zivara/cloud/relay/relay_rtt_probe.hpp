#pragma once
// Round trips to the official relay nodes of a cloud base.
//
// One node is measured over HTTP: GET "/v1/diag/ping?ts=<unix ms>" on the
// HTTP form of its WebSocket URL (450 ms), and on 404 GET "/healthz" (450 ms,
// its own time counted). A measurement times every node that way at once (at
// most `max_parallel_probes` running) while one UDP echo goes to each of the
// first five (preflight/edge_echo.hpp); a node keeps the smaller of its two
// times, and the list is sorted, nearest first, equal times in the order
// recorded (UDP results, then HTTP results as they finished).
//
// The certificates come from the certificate cache (300 s) or, failing that,
// from the cloud's listing (relay_listing.hpp). Nothing here reports an
// error: a failure makes the list shorter or empty.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "zivara/cloud/relay/relay_measure_env.hpp"

namespace wevi_zivara::cloud {

// "wss://h/" -> "https://h", " ws://h// " -> "http://h", "h:7000" -> "http://h:7000":
// the URL trimmed, trailing "/" removed, the scheme test case-sensitive.
std::string relay_http_base(std::string_view ws_url);

// The whole milliseconds of one successful HTTP probe (capped at the largest
// 32-bit value); none when the relay did not answer 2xx in time.
asio::awaitable<std::optional<std::uint32_t>> measure_relay_rtt_ms(std::string ws_url, HttpClient http,
                                                                   const rt::Clock& clock = rt::system_clock());
asio::awaitable<std::optional<std::uint32_t>> measure_relay_rtt_ms(std::string ws_url);

// The background measurement: the table when it is for this client's base
// and younger than 120 s; else every node, a 140 ms UDP answer window, HTTP
// results taken until 320 ms after the UDP probe. A listing without a valid
// certificate stores an empty table; an empty result leaves the table as it
// was; any other result replaces it.
asio::awaitable<std::vector<RelayNodeRttProbe>> probe_official_relay_rtts(const CloudClient& client,
                                                                          std::string access_token,
                                                                          RelayMeasureEnv env = {});

// The ranking on the path of a connect that fell back to relays: the table
// when younger than 180 s; else the listing within 1.4 s when no
// certificates are cached, an 85 ms UDP window, and HTTP results until
// 240 ms after the UDP probe, cut to 30 ms after it when a UDP result is at
// most 55 ms, to 35 ms after the first such HTTP result otherwise, and ended
// at once when two nodes are at most 55 ms. A non-empty result replaces the
// table.
asio::awaitable<std::vector<RelayNodeRttProbe>> probe_official_relay_rtts_fast(const CloudClient& client,
                                                                               std::string access_token,
                                                                               RelayMeasureEnv env = {});

}  // namespace wevi_zivara::cloud
