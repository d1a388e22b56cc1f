#pragma once
// ChaCha20-Poly1305 (RFC 8439: 96-bit nonce, 128-bit tag) with the key set once, so that
// each message only sets its nonce: no allocation per message.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zivara/e2ee/bytes.hpp"

struct evp_cipher_ctx_st;

namespace wevi_zivara::e2ee {

using Nonce = std::array<std::uint8_t, 12>;
using Tag = std::array<std::uint8_t, 16>;

class ChaCha20Poly1305 {
 public:
  // None when the library refuses the key or cannot allocate its context.
  static std::optional<ChaCha20Poly1305> create(KeyView key);

  // Encrypts `in` into `out` (same size; out may equal in) and writes the tag.
  bool seal(const Nonce& nonce, ByteView aad, ByteView in, std::uint8_t* out, Tag& tag);

  // Decrypts `in` into `out` (same size; out may equal in) and checks the tag in constant
  // time. On false the content of `out` is undefined and must be wiped by the caller.
  bool open(const Nonce& nonce, ByteView aad, ByteView in, std::uint8_t* out, const Tag& tag);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const noexcept;
  };
  explicit ChaCha20Poly1305(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
  // The direction (1 seal, 0 open) of the message the context last finished
  // whole, or -1: the next message in that direction only sets its nonce.
  int ready_ = -1;
};

}  // namespace wevi_zivara::e2ee
