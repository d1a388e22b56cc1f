#pragma once
// The session's side of the tunnel module: the backend's answers as its host
// policy, the control channel as its sink (reporting each item once the
// media sender has written it), and the session's facts.
#include <memory>

#include <asio/any_io_executor.hpp>

#include "zivara/server/sender.hpp"
#include "zivara/server/session_state.hpp"
#include "zivara/tunnel/host_session.hpp"

namespace wevi_zivara::server {

// Made at authentication, on the session's executor.
std::shared_ptr<tunnel::HostTunnelSession> make_session_tunnels(asio::any_io_executor ex, const HostSession& s,
                                                                std::shared_ptr<SenderLink> link);

}  // namespace wevi_zivara::server
