#pragma once
// The TLS client configuration every "wss://" dial uses: TLS 1.3 and 1.2
// only, AEAD suites, groups X25519, P-256, P-384, peer verification against
// a root store, no client certificate. No session resumption: every
// handshake is a full one (nothing about a server is kept between dials).
#include <memory>
#include <string>
#include <vector>

#include <asio/ssl/context.hpp>

#include "zivara/rt/io_error.hpp"

namespace wevi_zivara::ws {

// Debian's Mozilla bundle from ca-certificates.
inline constexpr const char* kSystemTrustBundle = "/etc/ssl/certs/ca-certificates.crt";

class TlsClientConfig {
 public:
  // A configuration trusting exactly the roots in `pem_file`. Tests pass a
  // throw-away CA here; the shipped program only uses tls_client_config().
  static rt::IoResult<std::shared_ptr<const TlsClientConfig>> build(const std::string& pem_file);

  asio::ssl::context& context() const { return *ctx_; }
  // Offered in ALPN; empty in the shared configuration.
  const std::vector<std::string>& alpn() const { return alpn_; }
  // A copy sharing the context that offers only "http/1.1".
  std::shared_ptr<const TlsClientConfig> with_http_alpn() const;

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  std::vector<std::string> alpn_;
};

// The process's one configuration over the system bundle, built on first
// successful use and never replaced.
rt::IoResult<std::shared_ptr<const TlsClientConfig>> tls_client_config();
// A new copy of it with ALPN "http/1.1", or its error.
rt::IoResult<std::shared_ptr<const TlsClientConfig>> tls_http_client_config();

// A DNS name as a TLS server name: labels of letters, digits, '-' and '_'
// (1 to 63 bytes, no leading or trailing '-'), at most 253 bytes.
bool is_valid_dns_name(std::string_view name);

}  // namespace wevi_zivara::ws
