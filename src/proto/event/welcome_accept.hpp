// What a controller takes from a "welcome" before it counts the session as
// connected: the host's transcript attestation checked and its key pinned,
// then the ticket to cache, the UDP fast path and the rest.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/event/session_events.hpp"

namespace wevi_proto::event {

struct WelcomeChecks {
  // Verifies the host's Ed25519 signature (hex) over this session's transcript.
  std::function<bool(std::string_view pubkey_hex, std::string_view sig_hex)> verify_transcript;
  // Pins the key for the host id on first use; the store's mismatch text otherwise.
  std::function<std::expected<void, std::string>(std::string_view host_id, std::string_view pubkey_hex)> pin_host_key;
  bool relayed = false;  // the session came through a relay
  std::string endpoint;  // the address dialled
};

struct UdpFastPath {
  std::uint16_t port = 0;
  std::array<std::uint8_t, 32> key{};
};

struct AcceptedWelcome {
  std::optional<std::string> ticket;     // to cache under each of ticket_keys
  std::vector<std::string> ticket_keys;  // "hid:<host id>", "ep:<endpoint>"
  std::optional<UdpFastPath> udp;        // none: the session runs without it
};

// In order: a missing attestation, a bad signature, a pinned-key mismatch
// fail the connection ("AUTH_HOST_KEY_MISMATCH: ..." or the store's text).
// A ticket that is blank after trimming is not cached; the fast path needs a
// port other than 0 and a key that decodes to exactly 32 bytes.
std::expected<AcceptedWelcome, std::string> accept_welcome(const Welcome& welcome, const WelcomeChecks& checks);

}  // namespace wevi_proto::event
