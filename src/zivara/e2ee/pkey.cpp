#include "zivara/e2ee/pkey.hpp"

#include <sodium.h>

#include "proto/cloud_util/sodium.hpp"
#include "zivara/vault/master_key.hpp"

namespace wevi_zivara::e2ee {

using wevi_proto::cloud_util::sodium_ready;

std::optional<X25519KeyPair> x25519_generate() {
  auto secret = vault::random_key32();
  if (!secret) return std::nullopt;
  auto pub = x25519_public_key(*secret);
  if (!pub) return std::nullopt;
  return X25519KeyPair{std::move(*secret), *pub};
}

std::optional<PublicKey> x25519_public_key(const Key32& private_key) {
  PublicKey pub{};
  if (!sodium_ready() || crypto_scalarmult_base(pub.data(), private_key.data()) != 0) return std::nullopt;
  return pub;
}

std::optional<Key32> x25519_agree(const Key32& own, KeyView peer_public) {
  Key32 shared;
  // The library refuses an all-zero result; checked here too so that the rule
  // does not rest on one library's behaviour.
  if (!sodium_ready() || crypto_scalarmult(shared.data(), own.data(), peer_public.data()) != 0 ||
      vault::is_all_zero(shared.span())) {
    return std::nullopt;
  }
  return shared;
}

// The library's secret key: the seed followed by the public key.
struct Ed25519Signer::Key {
  vault::SecretArray<crypto_sign_SECRETKEYBYTES> secret;
  PublicKey public_key{};
};

std::optional<Ed25519Signer> Ed25519Signer::from_seed(KeyView seed) {
  if (!sodium_ready()) return std::nullopt;
  auto k = std::make_shared<Key>();
  if (crypto_sign_seed_keypair(k->public_key.data(), k->secret.data(), seed.data()) != 0) return std::nullopt;
  return Ed25519Signer(std::move(k));
}

Signature Ed25519Signer::sign(ByteView message) const {
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key_->secret.data());
  return sig;
}

const PublicKey& Ed25519Signer::public_key() const noexcept { return key_->public_key; }

}  // namespace wevi_zivara::e2ee
