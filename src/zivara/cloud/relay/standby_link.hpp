#pragma once
// The host's standby link to its private cloud: while this device hosts, it
// keeps one leg waiting in its own room of the self-hosted node (the room URL
// with "role=host" and the node's key), so that a controller that dials the
// same room with the same key meets it there and runs an ordinary relayed
// session through it (self-hosted relay: the host asks for its credentials).
//
// When a controller arrives on the waiting leg, the next leg is dialled at
// once, so the room is free again while that session runs. A leg that ends
// without a controller (the node unreachable or refusing, its idle limit, a
// kick) is dialled again after a pause that doubles from 1 s up to 30 s and
// starts again at 1 s after a controller came or a leg waited longer than the
// longest pause.
//
// Stop: true on the stop signal, or its sender gone. The waiting leg and every
// session that came through the room then end, and the task returns once they
// have.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "zivara/rt/watch.hpp"
#include "zivara/server/backend.hpp"

namespace wevi_zivara::cloud {

inline constexpr std::chrono::seconds kStandbyFirstPause{1};
inline constexpr std::chrono::seconds kStandbyLongestPause{30};

struct StandbyLinkConfig {
  std::string room_url;  // self_hosted_room_host_url of the node, the room and the key
  server::HostBackendHandle backend;
  std::chrono::steady_clock::duration first_pause = kStandbyFirstPause;
  std::chrono::steady_clock::duration longest_pause = kStandbyLongestPause;
  // When given: true while the link pauses after a leg that ended without a
  // controller (no leg of it is in the room or on its way there).
  std::shared_ptr<std::atomic<bool>> resting = nullptr;
};

asio::awaitable<void> run_standby_link(StandbyLinkConfig config, rt::WatchReceiver<bool> stop);

// Starts the link as a detached service ("wevi-standby-link") and returns its
// stop signal.
rt::WatchSender<bool> spawn_standby_link(StandbyLinkConfig config);

}  // namespace wevi_zivara::cloud
