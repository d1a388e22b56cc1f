// An account lease signed by a test authority, valid for an hour around `now_ms`.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "proto/cloud/lease.hpp"
#include "zivara/e2ee/identity.hpp"

namespace wevi_test::host {

inline wevi_proto::cloud::DeviceMeshLease signed_lease(const wevi_zivara::e2ee::Ed25519Keypair& authority,
                                                       std::string user_id, std::string key_hex, std::uint64_t now_ms) {
  wevi_proto::cloud::DeviceMeshLease l;
  l.lease_id = "lease-1";
  l.user_id = std::move(user_id);
  l.email = "a@example.org";
  l.device_id = "dev-1";
  l.public_key_hex = std::move(key_hex);
  l.issued_at_ms = now_ms - 1000;
  l.expires_at_ms = now_ms + 3'600'000;
  const auto text = l.canonical_payload();
  l.signature_hex = *authority.sign_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return l;
}

}  // namespace wevi_test::host
