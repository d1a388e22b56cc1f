#include "proto/cloud_util/hmac.hpp"

#include <array>
#include <cstdlib>

#include <openssl/evp.h>

#include "proto/cloud_util/hex.hpp"

namespace wevi_proto::cloud {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  // A dummy byte keeps the pointers valid for empty inputs, which the MAC
  // takes as zero-length keys and messages.
  static const std::uint8_t kEmpty = 0;
  std::array<std::uint8_t, 32> tag{};
  std::size_t len = 0;
  // Fails only when the default provider cannot be loaded, which leaves the
  // process without any MAC at all; nothing sensible remains to do.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &kEmpty : key.data(), key.size(),
                message.empty() ? &kEmpty : message.data(), message.size(), tag.data(), tag.size(), &len) == nullptr ||
      len != tag.size())
    std::abort();
  return hex_encode(tag);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return hmac_sha256_hex(as_bytes(key), as_bytes(message));
}

}  // namespace wevi_proto::cloud
