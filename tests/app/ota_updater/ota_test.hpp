// What the update tests share: a test authority that signs artifact records,
// artifacts written to disk and served by the cloud fixture, gzip, digests
// and a recorder of progress calls.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "app/ota_updater/download.hpp"
#include "proto/account_ota/ota_artifact.hpp"

namespace wevi_test::ota {

using Bytes = std::vector<std::uint8_t>;
namespace cloud = wevi_proto::cloud;

inline std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

inline std::string sha256_hex(const Bytes& b) {
  std::array<unsigned char, 32> d{};
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &len, EVP_sha256(), nullptr);
  return wevi_zivara_app_lib::ota_updater::hex_lower_32(d);
}

inline Bytes random_bytes(std::size_t n, std::uint32_t seed = 7) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

inline void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  if (!f) return {};
  Bytes b(static_cast<std::size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return b;
}

inline Bytes gzip(const Bytes& in, int level = 1) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, in.size()) + 64);
  z.next_in = const_cast<Bytes::value_type*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A fresh Ed25519 key standing in for the update authority.
class Authority {
 public:
  Authority() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    std::array<unsigned char, 32> pub{};
    std::size_t len = pub.size();
    if (key_ && EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len) == 1)
      pubkey_hex_ = wevi_zivara_app_lib::ota_updater::hex_lower_32(std::span<const std::uint8_t>(pub.data(), len));
  }
  const std::string& pubkey_hex() const { return pubkey_hex_; }

  cloud::SignedClientOtaArtifact sign(cloud::SignedClientOtaArtifact a) const {
    const std::string msg = a.canonical_payload();
    std::array<unsigned char, 64> sig{};
    std::size_t len = sig.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
        EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) ==
            1)
      a.signature_hex = wevi_zivara_app_lib::ota_updater::hex_lower_32(std::span<const std::uint8_t>(sig.data(), len));
    return a;
  }

  // A signed record of `bytes` at `url` (valid for an hour).
  cloud::SignedClientOtaArtifact artifact(const std::string& url, const Bytes& bytes,
                                          cloud::OtaArtifactKind kind = cloud::OtaArtifactKind::CorePatch) const {
    cloud::SignedClientOtaArtifact a;
    a.id = "art-1";
    a.product = "wevi-remote";
    a.kind = kind;
    a.platform = "linux-x64";
    a.channel = "stable";
    a.version = "0.1.9.0001";
    a.baseline_semver = "0.1.9";
    a.required_ipc_abi = 5;
    a.download_url = url;
    a.sha256_hex = sha256_hex(bytes);
    a.file_size_bytes = bytes.size();
    a.issued_at_ms = now_ms() - 1000;
    a.expires_at_ms = now_ms() + 3'600'000;
    return sign(a);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string pubkey_hex_;
};

// Every progress call of a download, from any thread.
class ProgressLog {
 public:
  using Call = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  wevi_zivara_app_lib::ota_updater::SharedOtaProgress callback() {
    return std::make_shared<const wevi_zivara_app_lib::ota_updater::OtaProgressFn>(
        [this](std::uint64_t d, std::uint64_t t, std::uint64_t s) {
          std::lock_guard lock(mutex_);
          calls_.emplace_back(d, t, s);
        });
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace wevi_test::ota
