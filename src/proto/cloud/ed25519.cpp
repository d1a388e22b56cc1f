#include "proto/cloud/ed25519.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "proto/cloud_util/sodium.hpp"

namespace wevi_proto::cloud {

namespace {

// The group order L = 2^252 + 27742317777372353535851937790883648493,
// little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The y coordinates of the small-order points, little-endian without the
// sign bit: 0 (order 4), 1 (identity), p - 1 (order 2), the two of order 8,
// and the non-canonical p (= 0) and p + 1 (= 1). The order-8 points P satisfy
// [8]P = identity; each y stands for both signs of x.
constexpr std::array<std::array<std::uint8_t, 32>, 7> kSmallOrderY = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// p = 2^255 - 19 and d = -121665 / 121666 mod p, little-endian.
constexpr std::array<std::uint8_t, 32> kPrime = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::array<std::uint8_t, 32> kD = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                                             0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                                             0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
// kSmallOrderY entries: y = 1 and y = p - 1, the two points with x = 0.
constexpr std::size_t kYOne = 1, kYMinusOne = 2;

// a < b, both little-endian.
bool less_le(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
  for (std::size_t i = 32; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

bool below_order(std::span<const std::uint8_t, 32> s) { return less_le(s, kOrder); }

// The key's y without the sign bit.
std::array<std::uint8_t, 32> y_of(std::span<const std::uint8_t, 32> public_key) {
  std::array<std::uint8_t, 32> y{};
  std::copy(public_key.begin(), public_key.end(), y.begin());
  y[31] &= 0x7f;
  return y;
}

bool x_is_zero(const std::array<std::uint8_t, 32>& y) {
  return y == kSmallOrderY[kYOne] || y == kSmallOrderY[kYMinusOne];
}

// The decoding rules that need no arithmetic: y below p, and no sign on x = 0
// (x = 0 exactly when y = 1 or y = p - 1).
bool canonical_encoding(std::span<const std::uint8_t, 32> public_key) {
  const auto y = y_of(public_key);
  if (!less_le(y, kPrime)) return false;
  return (public_key[31] & 0x80) == 0 || !x_is_zero(y);
}

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string_view ed25519_fault_text(Ed25519Fault fault) {
  switch (fault) {
    case Ed25519Fault::BadPoint:
      return "Cannot decompress Edwards point";
    case Ed25519Fault::ScalarRange:
      return "Cannot use scalar with high-bit set";
    case Ed25519Fault::Equation:
      break;
  }
  return "Verification equation was not satisfied";
}

// x^2 = (y^2 - 1) / (d y^2 + 1) mod p must have a root. The denominator is
// never 0 (d is not a square), so the quotient is a square exactly when the
// product (y^2 - 1)(d y^2 + 1) is one: a Jacobi symbol, with no inversion.
// A failed allocation counts as no point, which refuses the key.
bool ed25519_point_decodes(std::span<const std::uint8_t, 32> public_key) {
  if (!canonical_encoding(public_key)) return false;
  const auto y_bytes = y_of(public_key);
  if (x_is_zero(y_bytes)) return true;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX* c = ctx.get();
  BN_CTX_start(c);
  BIGNUM* p = BN_CTX_get(c);
  BIGNUM* y2 = BN_CTX_get(c);
  BIGNUM* d = BN_CTX_get(c);
  BIGNUM* u = BN_CTX_get(c);
  BIGNUM* v = BN_CTX_get(c);
  bool ok = false;
  if (v != nullptr)
    ok = [&] {
      if (!BN_lebin2bn(kPrime.data(), static_cast<int>(kPrime.size()), p) ||
          !BN_lebin2bn(kD.data(), static_cast<int>(kD.size()), d) ||
          !BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y2))
        return false;
      if (!BN_mod_sqr(y2, y2, p, c)) return false;
      if (!BN_copy(u, y2) || !BN_sub_word(u, 1)) return false;  // -1 for y = 0: the product is reduced
      if (!BN_mod_mul(v, d, y2, p, c) || !BN_add_word(v, 1)) return false;
      if (!BN_mod_mul(u, u, v, p, c)) return false;
      return BN_kronecker(u, p, c) == 1;
    }();
  BN_CTX_end(c);
  return ok;
}

// Public keys are not secret, so an early exit gives nothing away.
bool ed25519_small_order(std::span<const std::uint8_t, 32> public_key) {
  for (const auto& y : kSmallOrderY) {
    if (std::equal(public_key.begin(), public_key.end() - 1, y.begin()) && (public_key[31] & 0x7f) == y[31]) {
      return true;
    }
  }
  return false;
}

bool ed25519_identity_key_usable(std::span<const std::uint8_t, 32> public_key) {
  return !ed25519_small_order(public_key) && ed25519_point_decodes(public_key);
}

std::expected<void, Ed25519Fault> ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                                                 std::span<const std::uint8_t, 64> signature,
                                                 std::span<const std::uint8_t> message) {
  // The library decodes the key with the same root test before it checks
  // the equation, so a signature it accepts has a decodable key; the full
  // decoding runs only to tell which check a refused signature failed.
  if (!canonical_encoding(public_key)) return std::unexpected(Ed25519Fault::BadPoint);
  if (!below_order(signature.subspan<32, 32>()))
    return std::unexpected(ed25519_point_decodes(public_key) ? Ed25519Fault::ScalarRange : Ed25519Fault::BadPoint);
  // libsodium checks the same equation, cofactorless, and refuses small-order
  // keys and R values besides: a signature it accepts holds here too. Only one
  // it refuses takes the slower way below, which accepts those of small order
  // and tells the others' fault.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* text = message.empty() ? &kEmpty : message.data();
  if (cloud_util::sodium_ready() &&
      crypto_sign_verify_detached(signature.data(), text, message.size(), public_key.data()) == 0)
    return {};
  // OpenSSL checks the equation alone; a key or context it cannot make
  // refuses the signature.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  const bool ok = key && md &&
                  EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
                  EVP_DigestVerify(md.get(), signature.data(), signature.size(), text, message.size()) == 1;
  if (!ok) return std::unexpected(ed25519_point_decodes(public_key) ? Ed25519Fault::Equation : Ed25519Fault::BadPoint);
  return {};
}

}  // namespace wevi_proto::cloud
