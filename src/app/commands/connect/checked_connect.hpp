// What the relay, room and LAN-beacon connects share. Such a path does not
// prove by itself which host answers it: a relay pairs whoever waits there,
// a beacon's sender can claim any id. So the host reached must be the one
// asked for (its id, or the peer code its id derives to) and carry the key
// a bookmark of that id pinned, and a PIN reaches it only after its id was
// seen: the hello carries none, a host that asks for one gets it once it
// named the id expected. And the end every fresh connect path shares: the
// session lease, the back-off reset and the registry insert.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/commands/connect/pipeline.hpp"
#include "app/state/app_state.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "zivara/client/connect.hpp"

namespace wevi_zivara_app_lib::commands {

// The host a connect must reach: by id, or by the peer code its id derives
// to (exact texts).
struct ExpectedHost {
  std::optional<std::string> host_id;
  std::optional<std::string> peer_code;
  bool matches(std::string_view reached_host_id) const;
  // "HOST_IDENTITY_MISMATCH: ..." naming what was expected and what came.
  std::string mismatch(std::string_view reached_host_id) const;
};

// The connect of `request` (through a relay when `via_relay`) with its PIN
// held back as above; the expected id also goes into the connect context.
// A host that fails the id or key check is let go (a session disconnected,
// a waiting handshake dropped) with the mismatch or key check's text; the
// connect's own failure text passes unchanged. A host that asks when there
// is no PIN shows the user the prompt, unless `ask_user` is false: the wait
// is then dropped with kSilentNeedsAuth. Every PIN copy is wiped.
asio::awaitable<wevi_zivara::client::ClientResult> connect_expecting(ZivaraAppState& state, ConnectRequest request,
                                                                     bool via_relay, ExpectedHost expected,
                                                                     bool ask_user = true);

// `connect_expecting` through the room `room` of the self-hosted node at
// `ws_url`: its room URL carries the key, so no error text names the key; the
// first check's text (address, room, key) when the request cannot be made.
asio::awaitable<wevi_zivara::client::ClientResult> connect_room_expecting(ZivaraAppState& state, std::string ws_url,
                                                                          std::string room,
                                                                          std::optional<std::string> access_key,
                                                                          std::optional<std::string> pin,
                                                                          ExpectedHost expected);

// The client's address for the UI, with the room key cut out.
std::string room_address_shown(const wevi_zivara::client::WrpZivaraClient& client,
                               const std::optional<std::string>& access_key);

// The client's host key against the one a bookmark of its host id pinned:
// none pinned is success; a different one disconnects it and fails with the
// key check's text.
std::expected<void, std::string> check_bookmarked_key(ZivaraAppState& state,
                                                      const wevi_zivara::client::WrpZivaraClient& client);

// The session lease (PIN sealed), the host's silent-upgrade back-off cleared
// and the registry insert (a replaced client is disconnected); the PIN is
// wiped.
void adopt_connected_client(ZivaraAppState& state, const ZivaraAppState::ClientPtr& client,
                            std::optional<std::string> addr, std::optional<wevi_proto::cloud::MeshNodeSummary> node,
                            std::optional<std::string> peer_code, std::optional<std::string>& pin);

}  // namespace wevi_zivara_app_lib::commands
