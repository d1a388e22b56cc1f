#pragma once
// Reconnect tickets and the `welcome` event.
//
// A ticket lets the same controller (same key, same account) come back within
// 24 hours without a PIN or approval, until the process ends or the host's
// credentials or trust settings change (`bump_host_reconnect_epoch`). Issued:
// "<expiry>.<hmac hex>"; presented: that text, ":" and its PIN-style channel
// binding under the new session's transcript, so an observed ticket is
// worthless in another session.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/event/message.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/server/backend.hpp"

namespace wevi_zivara::server {

inline constexpr std::uint64_t kTicketLifetimeSecs = 86'400;

// The process-wide epoch, 1 at start; every increment invalidates all tickets.
std::uint64_t host_reconnect_epoch();
void bump_host_reconnect_epoch();

// The ticket text "<expiry>.<mac>" for these values under the current epoch.
std::string issue_host_reconnect_ticket(std::string_view host_id, std::optional<std::string_view> account,
                                        std::optional<std::string_view> controller_key,
                                        const rt::Clock& clock = rt::system_clock());

bool verify_host_reconnect_ticket(std::string_view host_id, std::optional<std::string_view> account,
                                  std::optional<std::string_view> controller_key,
                                  std::optional<std::string_view> presented,
                                  std::optional<std::span<const std::uint8_t, 32>> transcript,
                                  const rt::Clock& clock = rt::system_clock());

// The host identity's signature of a session transcript, as the welcome carries it.
struct HostTranscriptSignature {
  std::string public_key_hex;
  std::optional<std::string> signature_hex;  // none when the library fails
};

// Signed by the backend's host identity (a process-wide one when it has none).
HostTranscriptSignature sign_host_transcript(ZivaraHostBackend& backend, std::span<const std::uint8_t, 32> transcript);

// `signed_ahead`: the transcript's signature made earlier (while the
// controller worked on its hello); made here when null.
wevi_proto::WrpRpcMessage build_welcome_message(ZivaraHostBackend& backend,
                                                std::span<const std::uint8_t, 32> transcript,
                                                std::optional<std::string_view> account,
                                                std::optional<std::string_view> controller_key, bool trusted_device,
                                                bool issue_ticket, const rt::Clock& clock = rt::system_clock(),
                                                const HostTranscriptSignature* signed_ahead = nullptr);

}  // namespace wevi_zivara::server
