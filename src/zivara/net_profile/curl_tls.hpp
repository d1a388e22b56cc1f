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

struct CurlLib;

// A multi handle (none when libcurl refuses one) whose wake-up socket pair is
// close-on-exec. libcurl 7.88 makes that pair inheritable and no option reaches
// it; a multi lives as long as its client, so every program started meanwhile
// (a web view's process, xdg-open) would hold both ends. The sockets the call
// opened without the flag are marked right after it.
CURLM* multi_init_cloexec(const CurlLib& curl);

// A CURLOPT_SSL_CTX_FUNCTION: gives libcurl's context the trust store,
// protocol range, suites and options of the ws::TlsClientConfig passed as
// CURLOPT_SSL_CTX_DATA.
CURLcode apply_shared_tls(CURL* curl, void* ssl_ctx, void* config);

}  // namespace wevi_zivara::net_profile
