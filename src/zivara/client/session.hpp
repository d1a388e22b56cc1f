#pragma once
// Session start: a finished handshake and the host's first event become a
// live client with its writer and reader tasks.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "proto/event/message.hpp"
#include "zivara/client/client.hpp"
#include "zivara/e2ee/half_cipher.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/recv_buffer.hpp"
#include "zivara/ws/stream.hpp"

namespace wevi_zivara::client {

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{2000};
inline constexpr std::uint64_t kSilenceLimitMs = 5499;
inline constexpr std::chrono::seconds kReadSilence{6};
inline constexpr std::chrono::seconds kWriteNoProgress{10};

namespace text {
inline constexpr std::string_view kNoHostId = "AUTH_HOST_KEY_MISMATCH: host did not provide a host id";
}  // namespace text
// The refusal of a welcome naming another host than the expected one.
std::string host_identity_mismatch_text(std::string_view expected, std::string_view actual);

// The open transport of one connect, from the upgrade to the session tasks.
struct SessionTransport {
  std::shared_ptr<ws::WsStream> stream;
  ws::RecvBuffer rx;  // bytes read but not yet parsed
  ws::WsFragmentState frag;
  std::optional<std::string> relay_caps;
};

// Changes the host's welcome before session start reads it: for tests whose
// host offers what the welcome does not say yet (the UDP fast path of a
// multiplexer the test runs). Empty in production.
using AmendWelcome = std::function<void(wevi_proto::event::Welcome&)>;

struct SessionStart {
  std::string address;
  bool via_relay = false;
  std::uint8_t relay_kind = 0;
  SessionTransport transport;
  e2ee::WrpE2eeHalfCipher send;
  e2ee::WrpE2eeHalfCipher recv;
  std::array<std::uint8_t, 32> transcript{};
  std::uint32_t connect_ms = 0;
  const rt::Clock* clock = &rt::system_clock();
  // A session write that makes no progress for this long ends the session.
  std::chrono::steady_clock::duration write_no_progress = kWriteNoProgress;
  AmendWelcome amend_welcome;
  // The hello asked the host to trust this controller; a connect made again asks the same.
  bool trust_asked = false;
};

// Checks the event (a "welcome" whose attestation holds and whose key is
// pinned for its host id, which must be the expected one when given),
// caches its ticket, applies its profile (keeping this device's STUN
// servers) and starts the writer and the reader on a strand of `ex`; with
// the UDP fast path the welcome offers, also its receive and keep-alive
// tasks and the keyframe kick (no fast path when its key, peer or socket
// is unusable).
std::expected<std::shared_ptr<WrpZivaraClient>, std::string> finalize_connected_session(
    asio::any_io_executor ex, SessionStart start, const wevi_proto::WrpRpcMessage& first_event,
    const std::optional<std::string>& expected_host_id);

// Writes one frame (client-masked) by partial writes, each of which must
// make progress within `limit`; the shutdown value turning true stops it.
asio::awaitable<rt::IoResult<void>> write_frame_with_progress(ws::WsStream& s, std::uint8_t opcode,
                                                              std::span<const std::uint8_t> payload,
                                                              rt::WatchReceiver<bool>* shutdown,
                                                              std::chrono::steady_clock::duration limit);

}  // namespace wevi_zivara::client
