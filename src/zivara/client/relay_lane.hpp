#pragma once
// Media relay lanes: extra WebSockets through the relay of a relayed session
// that carry only the host's video frame packets, each under its own keys.
//
// A lane connects (6 s), sends its binding frame, waits for the host's
// (8 s, compared in constant time), then feeds every opened video packet
// into `ingest_inbound_video_packet`. Any failure ends that lane alone,
// silently; the session goes on. A lane ends with its session: on true on
// the shutdown watch (sending a Close frame), or when the client is gone.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "zivara/client/client.hpp"
#include "zivara/client/session_time.hpp"
#include "zivara/e2ee/media_lane.hpp"
#include "zivara/ws/client.hpp"

namespace wevi_zivara::client {

inline constexpr std::chrono::seconds kLaneConnectLimit{6};
inline constexpr std::chrono::seconds kLaneBindingLimit{8};
struct MediaLane {
  std::string url;
  e2ee::MediaLaneMaterial keys;
};

asio::awaitable<void> run_media_relay_lane(MediaLane lane, std::weak_ptr<WrpZivaraClient> client,
                                           std::shared_ptr<SessionTime> time, rt::WatchReceiver<bool> shutdown,
                                           ws::ClientEnv env = ws::ClientEnv::production());

// Starts lanes 0 .. count-1 of the session at `endpoint_url`; a lane whose
// address or keys cannot be made is skipped. Returns how many started.
std::size_t spawn_media_relay_lanes(asio::any_io_executor ex, const std::string& endpoint_url,
                                    std::span<const std::uint8_t, 32> media_secret, std::size_t count,
                                    const std::shared_ptr<WrpZivaraClient>& client, std::shared_ptr<SessionTime> time);

}  // namespace wevi_zivara::client
