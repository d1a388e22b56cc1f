#include "zivara/vault_stores/ed25519_point.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <memory>

namespace wevi_zivara::vault_stores {

namespace {

struct BnCtxFree {
    void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
};

// Decoding as RFC 8032 5.1.3: x^2 = (y^2 - 1) / (d y^2 + 1) mod p with p = 2^255 - 19 and
// d = -121665 / 121666; the point exists when x^2 is a square (and x = 0 carries no sign).
bool decodes(std::span<const std::uint8_t, 32> encoded, BN_CTX* ctx) {
    std::array<std::uint8_t, 32> big_endian{};
    std::reverse_copy(encoded.begin(), encoded.end(), big_endian.begin());
    const bool x_negative = (big_endian[0] & 0x80) != 0;
    big_endian[0] &= 0x7F;

    BIGNUM* p = BN_CTX_get(ctx);
    BIGNUM* y = BN_CTX_get(ctx);
    BIGNUM* d = BN_CTX_get(ctx);
    BIGNUM* t = BN_CTX_get(ctx);
    BIGNUM* y2 = BN_CTX_get(ctx);
    BIGNUM* u = BN_CTX_get(ctx);
    BIGNUM* v = BN_CTX_get(ctx);
    BIGNUM* x2 = BN_CTX_get(ctx);
    if (x2 == nullptr) return false;
    // p = 2^255 - 19
    if (!BN_set_bit(p, 255) || !BN_sub_word(p, 19)) return false;
    if (BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), y) == nullptr) return false;
    if (BN_cmp(y, p) >= 0) return false;
    // d = (p - 121665) * 121666^-1 mod p
    if (!BN_copy(d, p) || !BN_sub_word(d, 121665) || !BN_set_word(t, 121666)) return false;
    if (BN_mod_inverse(t, t, p, ctx) == nullptr || !BN_mod_mul(d, d, t, p, ctx)) return false;
    if (!BN_mod_sqr(y2, y, p, ctx)) return false;
    if (!BN_copy(u, y2) || !BN_one(t) || !BN_mod_sub(u, u, t, p, ctx)) return false;
    if (!BN_mod_mul(v, d, y2, p, ctx) || !BN_mod_add(v, v, t, p, ctx)) return false;
    if (BN_mod_inverse(v, v, p, ctx) == nullptr || !BN_mod_mul(x2, u, v, p, ctx)) return false;
    if (BN_is_zero(x2)) return !x_negative;
    BIGNUM* x = BN_mod_sqrt(nullptr, x2, p, ctx);
    if (x == nullptr) return false;
    BN_free(x);
    return true;
}

}  // namespace

bool is_valid_ed25519_point(std::span<const std::uint8_t, 32> encoded) {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!ctx) return false;
    BN_CTX_start(ctx.get());
    const bool ok = decodes(encoded, ctx.get());
    BN_CTX_end(ctx.get());
    // A refused square root leaves its reason in the thread's error queue.
    ERR_clear_error();
    return ok;
}

}  // namespace wevi_zivara::vault_stores
