// What the application remembers for 24 hours after a host's session was
// authorised (to reach and authenticate to it again without asking), and the
// PINs typed into a pending connect's prompt, staged for 120 seconds until
// the lease of the successful connect takes them. PINs are only ever held
// sealed under the local vault key. Memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/cloud/mesh_node.hpp"

namespace wevi_zivara_app_lib {

inline constexpr std::uint64_t kSessionLeaseLifetimeMs = 86'400'000;
inline constexpr std::uint64_t kStagedPinLifetimeMs = 120'000;
// At most this many staged PINs; the oldest goes first.
inline constexpr std::size_t kMaxStagedPins = 64;

struct AuthorizedSessionLease {
  std::string host_id;  // trimmed; the map key
  std::string host_name;
  std::string host_platform;
  std::optional<std::string> direct_addr;
  std::optional<wevi_proto::cloud::MeshNodeSummary> mesh_node;
  std::optional<std::string> peer_code;
  std::optional<std::string> host_identity_pubkey_hex;
  std::optional<std::string> sealed_pin;  // "enc:v1:..."
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const AuthorizedSessionLease&, const AuthorizedSessionLease&) = default;
};

// Keyed "host:" + the trimmed host id.
struct PendingAuthPin {
  std::string sealed_pin;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t staged_at_ms = 0;
  PendingAuthPin() = default;
  PendingAuthPin(std::string sealed, std::uint64_t expires, std::uint64_t staged)
      : sealed_pin(std::move(sealed)), expires_at_ms(expires), staged_at_ms(staged) {}
  PendingAuthPin(PendingAuthPin&&) noexcept = default;
  PendingAuthPin& operator=(PendingAuthPin&&) noexcept = default;
  PendingAuthPin(const PendingAuthPin&) = delete;
  PendingAuthPin& operator=(const PendingAuthPin&) = delete;
  ~PendingAuthPin();
};

}  // namespace wevi_zivara_app_lib
