#include "zivara/e2ee/aead.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace wevi_zivara::e2ee {

namespace {

// Fetched once: an implicit fetch on every init costs a provider lookup per record.
const EVP_CIPHER* cipher() {
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return fetched;
}

// EVP lengths are int; large buffers go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

bool update(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t len = std::min(kSlice, in.size() - done);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out + done, &outl, in.data() + done, static_cast<int>(len)) != 1 ||
        static_cast<std::size_t>(outl) != len) {
      return false;
    }
    done += len;
  }
  return true;
}

// The tag as a parameter (what the control call for it builds each time).
std::array<OSSL_PARAM, 2> tag_param(std::uint8_t* tag) {
  return {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, std::tuple_size_v<Tag>),
          OSSL_PARAM_construct_end()};
}

// Sets the nonce of the next message. A context whose last message in the
// same direction ended with its final step (which resets the cipher's MAC
// state) takes the nonce alone, as the cipher's fixed IV parameter: a whole
// init asks the provider for the IV length and resets the context through
// it on every message. Any other context is initialized afresh.
bool start(EVP_CIPHER_CTX* ctx, const Nonce& nonce, ByteView aad, int enc, int ready) {
  if (ready == enc) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                             const_cast<std::uint8_t*>(nonce.data()), nonce.size()),
                           OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_set_params(ctx, params) != 1) return false;
  } else if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), enc, nullptr) != 1) {
    return false;
  }
  int outl = 0;
  return aad.empty() || EVP_CipherUpdate(ctx, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) == 1;
}

}  // namespace

void ChaCha20Poly1305::CtxFree::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

std::optional<ChaCha20Poly1305> ChaCha20Poly1305::create(KeyView key) {
  if (cipher() == nullptr) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  ChaCha20Poly1305 aead(ctx);
  if (EVP_CipherInit_ex2(ctx, cipher(), key.data(), nullptr, 1, nullptr) != 1) return std::nullopt;
  return aead;
}

bool ChaCha20Poly1305::seal(const Nonce& nonce, ByteView aad, ByteView in, std::uint8_t* out, Tag& tag) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  std::uint8_t tail[16];
  int outl = 0;
  const bool ok = start(ctx, nonce, aad, 1, std::exchange(ready_, -1)) && update(ctx, in, out) &&
                  EVP_CipherFinal_ex(ctx, tail, &outl) == 1;
  if (ok) ready_ = 1;
  return ok && EVP_CIPHER_CTX_get_params(ctx, tag_param(tag.data()).data()) == 1;
}

bool ChaCha20Poly1305::open(const Nonce& nonce, ByteView aad, ByteView in, std::uint8_t* out, const Tag& tag) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  std::uint8_t tail[16];
  int outl = 0;
  // The library compares the tags in constant time inside the final step.
  const bool ok = start(ctx, nonce, aad, 0, std::exchange(ready_, -1)) && update(ctx, in, out) &&
                  EVP_CIPHER_CTX_set_params(ctx, tag_param(const_cast<std::uint8_t*>(tag.data())).data()) == 1 &&
                  EVP_CipherFinal_ex(ctx, tail, &outl) == 1;
  if (ok) ready_ = 0;
  return ok;
}

}  // namespace wevi_zivara::e2ee
