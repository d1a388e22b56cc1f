#pragma once
// What every HTTP client built on libcurl shares: the text of a failed
// transfer, its sockets made close-on-exec, and the shared TLS client settings
// (ws/tls.hpp) applied to libcurl's own OpenSSL context. The library itself comes from curl_lib.hpp.
#include <curl/curl.h>

#include <string>

namespace wevi_zivara::net_profile {

// The transfer's error buffer when it holds a text, else libcurl's text of `code`.
std::string curl_error_text(CURLcode code, const char* detail);

// A CURLOPT_OPENSOCKETFUNCTION: libcurl's own socket(2) leaves its connections
// open across exec, to every program started while a transfer runs.
curl_socket_t open_cloexec_socket(void* unused, curlsocktype purpose, curl_sockaddr* address);

// A CURLOPT_SSL_CTX_FUNCTION: gives libcurl's context the trust store,
// protocol range, suites and options of the ws::TlsClientConfig passed as
// CURLOPT_SSL_CTX_DATA.
CURLcode apply_shared_tls(CURL* curl, void* ssl_ctx, void* config);

}  // namespace wevi_zivara::net_profile
