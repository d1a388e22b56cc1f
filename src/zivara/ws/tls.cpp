#include "zivara/ws/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "proto/dynlib/on_demand.hpp"

namespace wevi_zivara::ws {

namespace {

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

// Asio's OpenSSL set-up, a static of every program with its TLS streams, unloads OpenSSL's
// configuration modules at exit. The program opens libcrypto at its first call into it: a
// command that made none has nothing loaded to unload.
[[maybe_unused]] const bool kNoUnloadOfUnopenedOpenssl = [] {
  wevi_proto::dynlib::idle_until_loaded("CONF_modules_unload");
  return true;
}();

}  // namespace

rt::IoResult<std::shared_ptr<const TlsClientConfig>> TlsClientConfig::build(const std::string& pem_file) {
  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return rt::io_fail(rt::IoErrorKind::other, std::string("TLS protocol config error: ") + e.what());
  }
  SSL_CTX* c = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
    return rt::io_fail(rt::IoErrorKind::other, "TLS protocol config error: " + openssl_error_text());
  if (SSL_CTX_set_ciphersuites(c, kTls13Suites) != 1 || SSL_CTX_set_cipher_list(c, kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(c, kGroups) != 1)
    return rt::io_fail(rt::IoErrorKind::other, "TLS protocol config error: " + openssl_error_text());
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_load_verify_locations(c, pem_file.c_str(), nullptr) != 1)
    return rt::io_fail(rt::IoErrorKind::other, "TLS root store error: " + openssl_error_text());
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  auto cfg = std::shared_ptr<TlsClientConfig>(new TlsClientConfig());
  cfg->ctx_ = std::move(ctx);
  return std::shared_ptr<const TlsClientConfig>(std::move(cfg));
}

std::shared_ptr<const TlsClientConfig> TlsClientConfig::with_http_alpn() const {
  auto copy = std::shared_ptr<TlsClientConfig>(new TlsClientConfig(*this));
  copy->alpn_ = {"http/1.1"};
  return copy;
}

rt::IoResult<std::shared_ptr<const TlsClientConfig>> tls_client_config() {
  static std::mutex mutex;
  static std::shared_ptr<const TlsClientConfig> shared;
  {
    std::lock_guard lock(mutex);
    if (shared) return shared;
  }
  auto built = TlsClientConfig::build(kSystemTrustBundle);
  if (!built) return built;
  std::lock_guard lock(mutex);
  if (!shared) shared = *built;
  return shared;
}

rt::IoResult<std::shared_ptr<const TlsClientConfig>> tls_http_client_config() {
  auto base = tls_client_config();
  if (!base) return base;
  return (*base)->with_http_alpn();
}

bool is_valid_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      bool ok =
          (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace wevi_zivara::ws
