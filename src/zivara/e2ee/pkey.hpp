#pragma once
// X25519 (RFC 7748) and Ed25519 (RFC 8032) signing over the library's raw-key interface;
// Ed25519 verification is the shared one of proto/cloud.

#include <memory>
#include <optional>

#include "zivara/e2ee/bytes.hpp"

struct evp_pkey_st;

namespace wevi_zivara::e2ee {

struct PkeyFree {
  void operator()(evp_pkey_st* key) const noexcept;
};
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyFree>;

// A fresh X25519 private key, or null when generation fails.
PkeyPtr x25519_generate();

// The 32-byte public key of an X25519 or Ed25519 key, or none.
std::optional<PublicKey> raw_public_key(evp_pkey_st* key);

// The X25519 shared secret of `own` and `peer_public`; none when the peer key is refused
// or the result would be all zeros (a public key of small order).
std::optional<Key32> x25519_agree(evp_pkey_st* own, KeyView peer_public);

// An Ed25519 key from its 32-byte seed, or null.
PkeyPtr ed25519_from_seed(KeyView seed);

using Signature = std::array<std::uint8_t, 64>;

// Deterministic Ed25519 signatures by one key. The library's signing set-up
// (method look-up, key check) is done once and copied for each signature: made
// afresh it costs a quarter of the signature. Copies share the set-up; any
// thread may sign.
class Ed25519Signer {
 public:
  // None when the library cannot set up signing with `key`.
  static std::optional<Ed25519Signer> for_key(PkeyPtr key);

  // None when the library fails (allocation).
  std::optional<Signature> sign(ByteView message) const;

  // The 32-byte public key, or none.
  std::optional<PublicKey> public_key() const;

 private:
  struct SetUp;
  explicit Ed25519Signer(std::shared_ptr<const SetUp> s) : setup_(std::move(s)) {}
  std::shared_ptr<const SetUp> setup_;
};

}  // namespace wevi_zivara::e2ee
