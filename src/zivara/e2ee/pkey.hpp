#pragma once
// X25519 (RFC 7748) and Ed25519 (RFC 8032) signing over libsodium's raw-key
// interface; Ed25519 verification is the shared one of proto/cloud.

#include <memory>
#include <optional>

#include "zivara/e2ee/bytes.hpp"

namespace wevi_zivara::e2ee {

struct X25519KeyPair {
  Key32 private_key;
  PublicKey public_key{};
};

// A fresh X25519 key pair, or none when the random source or the library fails.
std::optional<X25519KeyPair> x25519_generate();

// The public key of an X25519 private key (clamped as RFC 7748 decodes it), or none.
std::optional<PublicKey> x25519_public_key(const Key32& private_key);

// The X25519 shared secret of `own` and `peer_public`; none when the result
// would be all zeros (a public key of small order).
std::optional<Key32> x25519_agree(const Key32& own, KeyView peer_public);

using Signature = std::array<std::uint8_t, 64>;

// Deterministic Ed25519 signatures by one key. Copies share the key; any
// thread may sign.
class Ed25519Signer {
 public:
  // None when the library cannot set up the key.
  static std::optional<Ed25519Signer> from_seed(KeyView seed);

  Signature sign(ByteView message) const;

  const PublicKey& public_key() const noexcept;

 private:
  struct Key;
  explicit Ed25519Signer(std::shared_ptr<const Key> k) : key_(std::move(k)) {}
  std::shared_ptr<const Key> key_;
};

}  // namespace wevi_zivara::e2ee
