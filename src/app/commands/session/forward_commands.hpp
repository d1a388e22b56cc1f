// Port forwards of a session for the page: list a host's local port
// forwards with their counters, open one (a loopback port on this computer
// whose connections reach an address on the host's side, through the
// end-to-end encrypted session) and close one. All synchronous: the client
// binds and closes its listeners without waiting for the host.
//
//   list_zivara_port_forwards {hostId}            -> array of forward records
//   open_zivara_port_forward  {hostId, targetId, zivaraHost, zivaraPort,
//                              localPort?, label?} -> the new forward's record
//   close_zivara_port_forward {hostId, tunnelId}  -> how many were closed
//
// A forward binds 127.0.0.1 only; `localPort` absent or 0 takes a free port.
// The client's texts pass through unchanged (at most 16 forwards, a lost or
// unencrypted session, an empty host or port 0).
//
// And, asynchronous, the redirect of an OAuth sign-in finished in a browser
// here, carried to the listener the target's application waits with on its
// own loopback port (one GET through a loopback tunnel of 30 s):
//
//   bridge_zivara_oauth_callback {hostId, targetId, callbackUrl}
//                                 -> the listener's answer as text
//
// `callbackUrl` is "http://localhost:<port>[/path?query]" or the same with
// 127.0.0.1, the port 1024 or above; a listener silent for 1.2 s gives the
// fixed "callback sent" answer.
#pragma once

#include "app/ipc/dispatcher.hpp"

namespace wevi_zivara_app_lib::commands {

// False when a name is no command of its mode in the table.
bool install_session_forward_commands(ipc::Dispatcher& dispatcher);

}  // namespace wevi_zivara_app_lib::commands
