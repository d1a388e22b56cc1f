#pragma once
// Media relay lanes: extra WebSockets from the host to the relay, each bound
// to the session by its own binding frames, that carry sealed video packets
// beside the session stream. All lanes of a session take items from the one
// lane channel, so each packet goes out on whichever lane is free first.
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "proto/cloud/relay_session.hpp"
#include "zivara/e2ee/bytes.hpp"
#include "zivara/server/sender.hpp"

namespace wevi_zivara::server {

void spawn_media_lanes(asio::any_io_executor ex, const std::string& relay_url,
                       const std::optional<wevi_proto::cloud::RelayTransportCapabilities>& caps,
                       const e2ee::Transcript& transcript, std::shared_ptr<SenderLink> link);

}  // namespace wevi_zivara::server
