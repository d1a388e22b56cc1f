#pragma once
// The shared TLS client settings (ws/tls.hpp) applied to libcurl's own
// OpenSSL context, for every HTTP client built on libcurl.
#include <curl/curl.h>

namespace wevi_zivara::net_profile {

// A CURLOPT_SSL_CTX_FUNCTION: gives libcurl's context the trust store,
// protocol range, suites and options of the ws::TlsClientConfig passed as
// CURLOPT_SSL_CTX_DATA.
CURLcode apply_shared_tls(CURL* curl, void* ssl_ctx, void* config);

}  // namespace wevi_zivara::net_profile
