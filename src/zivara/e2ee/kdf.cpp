/*
 * Runs HKDF-SHA256 and plain SHA-256 through OpenSSL. Extract and expand share one helper and
 * differ in the mode and in whether a salt or an info label goes with the key; failures come back
 * as nullopt or false.
 */
#include "zivara/e2ee/kdf.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace wevi_zivara::e2ee {

namespace {

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

// One HKDF step in the given mode, through the library's KDF so that extract and expand
// follow RFC 5869 exactly.
bool hkdf(int mode, ByteView key, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  // Fetched on the first call and kept for the life of the process; initialization of a local
  // static is thread-safe.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return false;
  char digest[] = "SHA256";
  // Room for mode, digest, key, salt, info and the end marker. The entries hold pointers, so mode,
  // digest and the callers' buffers must live until the derive call.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  if (!salt.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  // The size of out sets the length asked for; extract-only mode yields one 32-byte hash.
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace

std::optional<Key32> hkdf_extract(ByteView salt, ByteView ikm) {
  Key32 prk;
  if (!hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk.mutable_span())) return std::nullopt;
  return prk;
}

bool hkdf_expand(KeyView prk, ByteView info, std::span<std::uint8_t> out) {
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
}

std::optional<Digest> sha256(ByteView message) {
  Digest out{};
  unsigned int len = 0;
  // An empty view may have a null data pointer, so a valid address is passed with length 0.
  static const std::uint8_t empty = 0;
  if (EVP_Digest(message.empty() ? &empty : message.data(), message.size(), out.data(), &len, EVP_sha256(), nullptr) !=
      1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace wevi_zivara::e2ee
