#include "zivara/e2ee/pkey.hpp"

#include <mutex>

#include <openssl/evp.h>

namespace wevi_zivara::e2ee {

void PkeyFree::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace

PkeyPtr x25519_generate() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")); }

std::optional<PublicKey> raw_public_key(evp_pkey_st* key) {
  PublicKey out{};
  std::size_t len = out.size();
  if (key == nullptr || EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<Key32> x25519_agree(evp_pkey_st* own, KeyView peer_public) {
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  Key32 shared;
  std::size_t len = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) return std::nullopt;
  // The library refuses an all-zero result too; checked here so that the rule does not
  // rest on one library's behaviour.
  if (vault::is_all_zero(shared.span())) return std::nullopt;
  return shared;
}

PkeyPtr ed25519_from_seed(KeyView seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// The set-up context is only read while it is copied; the mutex keeps the copies
// of several threads apart all the same, as the library promises nothing for
// concurrent use of one context.
struct Ed25519Signer::SetUp {
  PkeyPtr key;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
  mutable std::mutex mutex;
};

std::optional<Ed25519Signer> Ed25519Signer::for_key(PkeyPtr key) {
  if (!key) return std::nullopt;
  auto s = std::make_shared<SetUp>();
  s->key = std::move(key);
  s->ctx.reset(EVP_MD_CTX_new());
  if (!s->ctx || EVP_DigestSignInit_ex(s->ctx.get(), nullptr, nullptr, nullptr, nullptr, s->key.get(), nullptr) != 1)
    return std::nullopt;
  return Ed25519Signer(std::move(s));
}

std::optional<Signature> Ed25519Signer::sign(ByteView message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return std::nullopt;
  {
    std::lock_guard lock(setup_->mutex);
    if (EVP_MD_CTX_copy_ex(ctx.get(), setup_->ctx.get()) != 1) return std::nullopt;
  }
  Signature sig{};
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    return std::nullopt;
  }
  return sig;
}

std::optional<PublicKey> Ed25519Signer::public_key() const { return raw_public_key(setup_->key.get()); }

}  // namespace wevi_zivara::e2ee
