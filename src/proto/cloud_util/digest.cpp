#include "proto/cloud_util/digest.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <openssl/evp.h>

#include "proto/cloud_util/hex.hpp"

namespace wevi_proto::cloud {

namespace {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view text) {
  Sha256 out{};
  unsigned int len = 0;
  // EVP_Digest fails only when the provider cannot be loaded, which leaves
  // the process without any digest at all; nothing sensible remains to do.
  if (EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    std::abort();
  return out;
}

}  // namespace

std::string sha256_hex_str(std::string_view text) { return hex_encode(sha256(text)); }

std::string account_hint_for_user(std::string_view user_id) {
  const Sha256 d = sha256(user_id);
  return hex_encode(std::span(d).first(8));
}

}  // namespace wevi_proto::cloud
