// A cloud authority made at run time for the relay certificate tests: an
// Ed25519 key that signs official relay certificates, and a stand-in for the
// pinned authority key so that tests never touch the process-wide one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/cloud/relay_cert.hpp"
#include "zivara/cloud/client/relay_certs.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/vault/common.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::cloud::test {

class RelayAuthority {
 public:
  RelayAuthority() {
    if (auto k = e2ee::Ed25519Keypair::generate()) key_.emplace(std::move(*k));
  }
  bool ready() const { return key_.has_value(); }
  std::string pubkey_hex() const { return key_->public_key_hex(); }

  // A certificate for `ws_url`, valid from an hour before `now_ms` until `life_ms` after it.
  OfficialRelayNodeCert cert(std::string ws_url, std::uint64_t now_ms, std::uint64_t life_ms = 3'600'000) const {
    OfficialRelayNodeCert c{"node-" + ws_url,   "Relay",          "eu-west", std::move(ws_url), std::string(64, 'b'),
                            now_ms - 3'600'000, now_ms + life_ms, ""};
    return sign(std::move(c));
  }
  OfficialRelayNodeCert sign(OfficialRelayNodeCert c) const {
    const std::string text = c.canonical_payload();
    c.signature_hex = key_->sign_hex(vault::as_bytes(text)).value_or("");
    return c;
  }

 private:
  std::optional<e2ee::Ed25519Keypair> key_;
};

// The pinned key as the cloud client keeps it: only 64 hex digits are taken.
struct FakePin {
  std::optional<std::string> held;
  std::vector<std::string> pinned_calls;
  AuthorityKeyPin pin() {
    return {[this] { return held; },
            [this](std::string_view k) {
              pinned_calls.emplace_back(k);
              if (vault_stores::is_hex64(k)) held = vault_stores::trimmed_ascii_lower(k);
            }};
  }
};

// A certificate with one byte of its signed text changed after signing.
inline OfficialRelayNodeCert tampered(OfficialRelayNodeCert c) {
  c.region += "x";
  return c;
}

}  // namespace wevi_zivara::cloud::test
