#pragma once
// Shared pieces of the network profile tests: an in-process Ed25519
// authority that signs directives, and a runner for the asynchronous refresh
// (private data directories come from support/temp_files.hpp).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "proto/cloud/endpoint_directive.hpp"
#include "proto/cloud_util/hex.hpp"
#include "support/temp_files.hpp"
#include "zivara/net_profile/cache.hpp"

namespace wevi_test {

// A fresh Ed25519 key standing in for the cloud's root authority.
class Authority {
 public:
  Authority() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    std::array<unsigned char, 32> pub{};
    std::size_t len = pub.size();
    if (key_ && EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len) == 1)
      pubkey_hex_ = wevi_proto::cloud::hex_encode(std::span<const std::uint8_t>(pub.data(), len));
  }
  const std::string& pubkey_hex() const { return pubkey_hex_; }

  wevi_proto::cloud::SignedCloudEndpointDirective sign(wevi_proto::cloud::SignedCloudEndpointDirective d) const {
    const std::string msg = d.canonical_payload();
    std::array<unsigned char, 64> sig{};
    std::size_t len = sig.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
        EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) ==
            1)
      d.signature_hex = wevi_proto::cloud::hex_encode(std::span<const std::uint8_t>(sig.data(), len));
    return d;
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::string pubkey_hex_;
};

// Runs the refresh to its end on a private io_context.
inline std::expected<wevi_zivara::net_profile::DynamicNetworkProfile, std::string> run_refresh(
    wevi_zivara::net_profile::NetworkProfileCache& cache, std::string base) {
  asio::io_context io;
  std::optional<std::expected<wevi_zivara::net_profile::DynamicNetworkProfile, std::string>> out;
  asio::co_spawn(io, cache.refresh_from_cloud(std::move(base)), [&](std::exception_ptr e, auto r) {
    if (e)
      out = std::unexpected("exception");
    else
      out = std::move(r);
  });
  io.run();
  return out.value_or(std::unexpected("never finished"));
}

}  // namespace wevi_test
